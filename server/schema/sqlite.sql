-- The SQLite file's schema, one step per version: step N takes a file from `PRAGMA user_version`
-- N - 1 to N. A later version appends a step and never edits an earlier one, since files in the
-- field are at every earlier version. The file is embedded in the program at build time.
--
-- In `messages`, `read` means "fetched by the device" for the makers' replies and "answered" for
-- the user's messages.

-- step 1

CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  device TEXT NOT NULL REFERENCES devices(id),
  sender TEXT NOT NULL CHECK (sender IN ('user', 'admin')),
  body TEXT NOT NULL,
  time INTEGER NOT NULL,
  read INTEGER NOT NULL DEFAULT 0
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

-- step 2

CREATE TABLE realtime_tokens (
  digest TEXT PRIMARY KEY,
  device TEXT NOT NULL,
  expires INTEGER NOT NULL
);
