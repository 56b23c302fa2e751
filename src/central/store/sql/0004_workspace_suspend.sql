-- NULL means active; a time means suspended by the operator since then.

-- migrate:up
ALTER TABLE workspaces ADD COLUMN suspended_at timestamptz;

-- migrate:down
ALTER TABLE workspaces DROP COLUMN suspended_at;
