-- The sixteen tables of the first schema. Foreign keys carry no ON DELETE or ON UPDATE action:
-- a referenced row cannot go while a referencing row exists, so purges delete dependants first.
-- Secrets never appear here, only their SHA-256 digests.

-- migrate:up
CREATE TABLE users (
  id text PRIMARY KEY,
  email text NOT NULL,
  email_verified boolean NOT NULL,
  display_name text,
  locale text NOT NULL DEFAULT 'ko',
  created_at timestamptz NOT NULL DEFAULT now(),
  deleted_at timestamptz
);
CREATE UNIQUE INDEX users_email_uq ON users (lower(email)) WHERE deleted_at IS NULL;

CREATE TABLE identities (
  id text PRIMARY KEY,
  user_id text NOT NULL REFERENCES users (id),
  provider text NOT NULL CHECK (provider IN ('github', 'google')),
  subject text NOT NULL,
  email text,
  linked_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (provider, subject)
);

CREATE TABLE workspaces (
  id text PRIMARY KEY,
  name text NOT NULL,
  plan text NOT NULL DEFAULT 'free' CHECK (plan IN ('free', 'pro')),
  node_limit int NOT NULL DEFAULT 5,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE workspace_members (
  workspace_id text NOT NULL REFERENCES workspaces (id),
  user_id text NOT NULL REFERENCES users (id),
  role text NOT NULL DEFAULT 'owner' CHECK (role IN ('owner', 'admin', 'viewer')),
  PRIMARY KEY (workspace_id, user_id)
);

CREATE TABLE trust_entries (
  workspace_id text NOT NULL REFERENCES workspaces (id),
  seq bigint NOT NULL,
  hash bytea NOT NULL,
  entry jsonb NOT NULL,
  kind text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (workspace_id, seq)
);

CREATE TABLE devices_meta (
  device_id text PRIMARY KEY,
  workspace_id text NOT NULL,
  user_id text NOT NULL,
  last_seen_at timestamptz,
  user_agent text
);

CREATE TABLE pending_devices (
  id text PRIMARY KEY,
  user_id text NOT NULL,
  pair_code text NOT NULL UNIQUE,
  device_rec jsonb NOT NULL,
  expires_at timestamptz NOT NULL,
  approved_seq bigint
);

CREATE TABLE nodes (
  node_id text PRIMARY KEY,
  workspace_id text NOT NULL REFERENCES workspaces (id),
  name text NOT NULL,
  tags text[] NOT NULL DEFAULT '{}',
  machine_hash text NOT NULL,
  info jsonb NOT NULL,
  version text,
  last_status jsonb,
  last_seen_at timestamptz,
  key_expires_at timestamptz,
  removed_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX nodes_machine_hash ON nodes (machine_hash) WHERE removed_at IS NULL;

CREATE TABLE enrollments (
  id text PRIMARY KEY,
  user_code text NOT NULL UNIQUE,
  poll_secret_hash bytea NOT NULL,
  node_rec jsonb NOT NULL,
  info jsonb NOT NULL,
  client_ip inet,
  status text NOT NULL CHECK (status IN ('pending', 'approved', 'denied', 'expired')),
  workspace_id text,
  approved_by text,
  expires_at timestamptz NOT NULL,
  last_poll_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE web_sessions (
  id_hash bytea PRIMARY KEY,
  user_id text NOT NULL REFERENCES users (id),
  created_at timestamptz NOT NULL DEFAULT now(),
  last_seen_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  user_agent text,
  ip inet
);

CREATE TABLE relay_tickets (
  ticket_hash bytea PRIMARY KEY,
  user_id text NOT NULL,
  node_id text NOT NULL,
  sid bytea NOT NULL,
  expires_at timestamptz NOT NULL,
  used_at timestamptz
);

CREATE TABLE relay_usage (
  workspace_id text NOT NULL,
  hour timestamptz NOT NULL,
  bytes_up bigint NOT NULL DEFAULT 0,
  bytes_down bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (workspace_id, hour)
);

CREATE TABLE mail_outbox (
  id text PRIMARY KEY,
  to_email text NOT NULL,
  template text NOT NULL,
  locale text NOT NULL,
  params jsonb NOT NULL,
  status text NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'sent', 'failed')),
  attempts int NOT NULL DEFAULT 0,
  last_error text,
  created_at timestamptz NOT NULL DEFAULT now(),
  sent_at timestamptz,
  last_attempted_at timestamptz
);

CREATE TABLE audit_meta (
  id bigserial PRIMARY KEY,
  workspace_id text,
  user_id text,
  event text NOT NULL,
  target text,
  ip inet,
  at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE cli_requests (
  id text PRIMARY KEY,
  user_code text NOT NULL UNIQUE,
  poll_secret_hash bytea NOT NULL,
  os text,
  hostname text,
  cli_version text,
  client_ip inet,
  status text NOT NULL CHECK (status IN ('pending', 'approved', 'denied', 'expired')),
  user_id text,
  token_id text,
  expires_at timestamptz NOT NULL,
  last_poll_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE cli_tokens (
  id text PRIMARY KEY,
  user_id text NOT NULL REFERENCES users (id),
  token_hash bytea NOT NULL UNIQUE,
  scope text NOT NULL DEFAULT 'read',
  os text,
  hostname text,
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL,
  last_used_at timestamptz,
  revoked_at timestamptz
);

-- migrate:down
DROP TABLE cli_tokens;
DROP TABLE cli_requests;
DROP TABLE audit_meta;
DROP TABLE mail_outbox;
DROP TABLE relay_usage;
DROP TABLE relay_tickets;
DROP TABLE web_sessions;
DROP TABLE enrollments;
DROP TABLE nodes;
DROP TABLE pending_devices;
DROP TABLE devices_meta;
DROP TABLE trust_entries;
DROP TABLE workspace_members;
DROP TABLE workspaces;
DROP TABLE identities;
DROP TABLE users;
