-- The outbox worker lists the queued mails every 10 s, never-attempted first, oldest first;
-- delivered mails stay in the table, so without this index each listing reads every mail ever
-- sent. Partial: only queued rows are indexed, so the index stays as small as the queue.

-- migrate:up
CREATE INDEX mail_outbox_queued ON mail_outbox ((attempts > 0), created_at)
  WHERE status = 'queued';

-- migrate:down
DROP INDEX mail_outbox_queued;
