-- Each request carries another of the seeded bearer tokens, so the per-token limit of 60 a
-- minute is never reached and every request pays the full gate.
local tokens = {}
for line in io.lines(os.getenv("TOKENS_FILE")) do tokens[#tokens + 1] = line end
local next_thread = 0
function setup(thread)
  thread:set("tid", next_thread)
  next_thread = next_thread + 1
end
local n = 0
function request()
  n = n + 1
  local t = tokens[((tid or 0) * 7919 + n) % #tokens + 1]
  return wrk.format("GET", nil, { ["Authorization"] = "Bearer " .. t })
end
