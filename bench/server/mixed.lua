-- A mixed load from 100 devices: status calls, support thread reads and messages, and now and then
-- an upload of one second of audio (the WAV named by the environment variable SOAK_WAV).
local wav = ""
local f = io.open(os.getenv("SOAK_WAV") or "", "rb")
if f then wav = f:read("*a"); f:close() end

local n = 0
local function device(i)
  return string.format("%032x", 0xabc000 + (i % 100))
end

request = function()
  n = n + 1
  local headers = { ["X-Talvona-Device"] = device(n) }
  local k = n % 20
  if k == 0 and #wav > 0 then
    headers["Content-Type"] = "audio/wav"
    return wrk.format("POST", "/api_talvona_stt.php?language=en", headers, wav)
  elseif k == 1 then
    headers["Content-Type"] = "application/json"
    return wrk.format("POST", "/api_talvona_contact.php", headers, '{"message":"soak message ' .. n .. '"}')
  elseif k < 5 then
    return wrk.format("GET", "/api_talvona_contact.php", headers)
  end
  return wrk.format("POST", "/api_talvona_status.php", headers, "")
end
