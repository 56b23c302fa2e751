-- An explicit refusal lets the waiting browser learn "denied" before the request expires; the
-- creation time orders the per-account cap on concurrent requests.

-- migrate:up
ALTER TABLE pending_devices ADD COLUMN denied_at timestamptz;
ALTER TABLE pending_devices ADD COLUMN created_at timestamptz NOT NULL DEFAULT now();
CREATE INDEX pending_devices_user ON pending_devices (user_id, expires_at);

-- migrate:down
DROP INDEX pending_devices_user;
ALTER TABLE pending_devices DROP COLUMN created_at;
ALTER TABLE pending_devices DROP COLUMN denied_at;
