local v = {}
for i = 0, 199999 do v[#v + 1] = i end
local function map(f, t) local r = {} for i = 1, #t do r[i] = f(t[i]) end return r end
local function filter(p, t) local r = {} for i = 1, #t do if p(t[i]) then r[#r + 1] = t[i] end end return r end
print(#filter(function(x) return x % 3 == 0 end, map(function(x) return x * 2 end, v)))
