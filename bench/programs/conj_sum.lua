local v = {}
for i = 0, 1999999 do v[#v + 1] = i end
local s = 0
for i = 1, #v do s = s + v[i] end
print(s)
