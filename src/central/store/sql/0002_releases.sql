-- Published releases. The operator's pause flag lives in the rows, so a staged roll-out can be
-- halted and resumed across restarts; a security release rolls out to every node at once.

-- migrate:up
CREATE TABLE releases (
  version text PRIMARY KEY,
  published_at timestamptz NOT NULL,
  paused boolean NOT NULL DEFAULT false,
  security boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now()
);

-- migrate:down
DROP TABLE releases;
