local v = {}
for i = 0, 999999 do v[#v + 1] = i end
print(#v)
