-- A generator yielding 10k integers to a consumer that sums them, 100 times.
local function gen(n) for i = 0, n - 1 do coroutine.yield(i) end end
local function gen_sum(n)
  local co = coroutine.wrap(function() gen(n) return nil end)
  local s = 0
  while true do
    local v = co()
    if v == nil then return s end
    s = s + v
  end
end
local t = 0
for _ = 1, 100 do t = t + gen_sum(10000) end
print(t)
