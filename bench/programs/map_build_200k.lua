local m = {}
local n = 0
for i = 0, 199999 do m[i] = i; n = n + 1 end
print(n)
