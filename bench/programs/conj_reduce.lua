local v = {}
for i = 0, 1999999 do v[#v + 1] = i end
local function reduce(f, acc, t) for i = 1, #t do acc = f(acc, t[i]) end return acc end
print(reduce(function(s, x) return s + x end, 0, v))
