-- Storage metadata drawn from each stored entry. Nothing decides on these columns: every trust
-- decision replays the entries themselves.

-- migrate:up
ALTER TABLE trust_entries
  ADD COLUMN v bigint GENERATED ALWAYS AS ((entry ->> 'v')::bigint) STORED,
  ADD COLUMN prev text GENERATED ALWAYS AS (entry ->> 'prev') STORED,
  ADD COLUMN sig text GENERATED ALWAYS AS (entry ->> 'sig') STORED;

-- migrate:down
ALTER TABLE trust_entries DROP COLUMN sig;
ALTER TABLE trust_entries DROP COLUMN prev;
ALTER TABLE trust_entries DROP COLUMN v;
