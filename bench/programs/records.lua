local recs = {}
for i = 0, 49999 do
  recs[#recs + 1] = {id = i, dept = "d" .. ((i * 7) % 50), age = 20 + (i % 45), name = "u" .. i}
end
local function reduce(f, acc, t) for i = 1, #t do acc = f(acc, t[i]) end return acc end
local function count(m) local n = 0 for _ in pairs(m) do n = n + 1 end return n end
local counts = reduce(function(m, r) m[r.dept] = (m[r.dept] or 0) + 1 return m end, {}, recs)
local ages = reduce(function(m, r) m[r.dept] = (m[r.dept] or 0) + r.age return m end, {}, recs)
local q = reduce(function(n, r) if r.age > 40 and r.dept == "d3" then return n + 1 end return n end, 0, recs)
print(count(counts) + counts["d0"] + ages["d7"] + q)
