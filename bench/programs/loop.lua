local n = 0
local i = 0
while i ~= 20000000 do if i % 3 == 0 then n = n + 1 end i = i + 1 end
print(n)
