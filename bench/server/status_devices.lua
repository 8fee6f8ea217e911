-- The program's status call from many devices: each request a POST with the header of one of a
-- thousand device identities and no body, as a team's installations would send them.
local devices = {}
for i = 1, 1000 do devices[i] = string.format("%016x%016x", 0xbe4c0000 + i, i * 2654435761) end

request = function()
  wrk.headers["X-Talvona-Device"] = devices[math.random(#devices)]
  return wrk.format("POST", wrk.path)
end
