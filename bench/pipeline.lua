-- SPDX-License-Identifier: Apache-2.0
-- 16 requests per write, answered in order.
init = function(args)
  local batch = {}
  for i = 1, 16 do
    batch[i] = wrk.format(nil, wrk.path)
  end
  pipelined = table.concat(batch)
end

request = function()
  return pipelined
end
