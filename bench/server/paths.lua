-- SPDX-License-Identifier: GPL-3.0-or-later
-- wrk script: each thread sends its own share of the request targets in PATHS_FILE,
-- in order, wrapping around at the end (all of them when there are fewer than threads).
local threadCount = 0
function setup(thread)
  thread:set("id", threadCount)
  threadCount = threadCount + 1
end

function init(args)
  paths = {}
  local step = tonumber(args[2])
  local n = 0
  local all = {}
  for line in io.lines(args[1]) do
    if n % step == id then paths[#paths + 1] = line end
    all[#all + 1] = line
    n = n + 1
  end
  if #paths == 0 then paths = all end  -- fewer targets than threads: every thread sends them all
  index = 0
end

function request()
  index = index % #paths + 1
  return wrk.format("GET", paths[index])
end
