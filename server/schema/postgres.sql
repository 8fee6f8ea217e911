-- The PostgreSQL schema, one step per version: step N takes a database from version N - 1 (kept in
-- the one row of `talvona_schema`) to N. A later version appends a step and never edits an earlier
-- one, since databases in the field are at every earlier version. The server runs the missing steps
-- on start, in one transaction under an advisory lock, so that processes starting together migrate
-- once. The file is embedded in the program at build time.
--
-- In `messages`, `read` means "fetched by the device" for the makers' replies and "answered" for
-- the user's messages. Bodies are bytes: a message is kept exactly as it came, NUL bytes included.
-- `audio_usage` books the transcribed audio per device for the hourly quota, which every process
-- serving the devices must see.

-- step 1

CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE messages (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  device TEXT NOT NULL REFERENCES devices(id),
  sender TEXT NOT NULL CHECK (sender IN ('user', 'admin')),
  body BYTEA NOT NULL,
  time BIGINT NOT NULL,
  read BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX messages_by_device ON messages(device, sender, read);
CREATE TABLE release (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version TEXT NOT NULL,
  zip TEXT NOT NULL,
  dmg TEXT NOT NULL,
  notes TEXT NOT NULL,
  linux TEXT NOT NULL,
  sha256 TEXT NOT NULL
);
CREATE TABLE realtime_tokens (
  digest TEXT PRIMARY KEY,
  device TEXT NOT NULL,
  expires BIGINT NOT NULL
);
CREATE INDEX realtime_tokens_by_expiry ON realtime_tokens(expires);
CREATE TABLE audio_usage (
  device TEXT NOT NULL,
  time BIGINT NOT NULL,
  secs DOUBLE PRECISION NOT NULL
);
CREATE INDEX audio_usage_by_device ON audio_usage(device, time);
