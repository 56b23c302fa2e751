-- The account purge deletes an account's rows table by table, keyed by the user, by each of its
-- workspaces or by its e-mail address. Without these indexes each of those statements reads its
-- whole table, so one purge costs in proportion to every other account's data.

-- migrate:up
CREATE INDEX mail_outbox_to_email ON mail_outbox (lower(to_email));
CREATE INDEX nodes_workspace ON nodes (workspace_id);
CREATE INDEX enrollments_workspace ON enrollments (workspace_id);
CREATE INDEX enrollments_approved_by ON enrollments (approved_by);
CREATE INDEX workspace_members_user ON workspace_members (user_id);
CREATE INDEX identities_user ON identities (user_id);
CREATE INDEX devices_meta_user ON devices_meta (user_id);
CREATE INDEX cli_tokens_user ON cli_tokens (user_id);
CREATE INDEX cli_requests_user ON cli_requests (user_id);
CREATE INDEX web_sessions_user ON web_sessions (user_id);
CREATE INDEX relay_tickets_user ON relay_tickets (user_id);
CREATE INDEX audit_meta_user ON audit_meta (user_id);
CREATE INDEX audit_meta_anonymous_at ON audit_meta (at) WHERE user_id IS NULL;

-- migrate:down
DROP INDEX audit_meta_anonymous_at;
DROP INDEX audit_meta_user;
DROP INDEX relay_tickets_user;
DROP INDEX web_sessions_user;
DROP INDEX cli_requests_user;
DROP INDEX cli_tokens_user;
DROP INDEX devices_meta_user;
DROP INDEX identities_user;
DROP INDEX workspace_members_user;
DROP INDEX enrollments_approved_by;
DROP INDEX enrollments_workspace;
DROP INDEX nodes_workspace;
DROP INDEX mail_outbox_to_email;
