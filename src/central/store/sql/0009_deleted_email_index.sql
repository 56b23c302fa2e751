-- A sign-up looks for a deleted account that still holds its e-mail through the grace period;
-- the unique index on e-mails covers live accounts only.

-- migrate:up
CREATE INDEX users_deleted_email ON users (lower(email)) WHERE deleted_at IS NOT NULL;

-- migrate:down
DROP INDEX users_deleted_email;
