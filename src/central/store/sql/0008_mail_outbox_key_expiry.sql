-- The hourly key-expiry check looks, for every node whose key is about to expire, for a warning
-- already queued for that node and expiry. Without this index each look reads the whole outbox,
-- every mail ever sent included. Partial: only the warnings are indexed.

-- migrate:up
CREATE INDEX mail_outbox_key_expiry ON mail_outbox ((params ->> 'node_id'), (params ->> 'key_expires_at'))
  WHERE template = 'node_key_expiring';

-- migrate:down
DROP INDEX mail_outbox_key_expiry;
