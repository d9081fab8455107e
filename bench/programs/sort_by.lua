local xs, x = {}, 42
for i = 1, 200000 do xs[i] = x; x = (x * 1103515245 + 12345) % 2147483648 end
local keyed = {}
for i, v in ipairs(xs) do keyed[i] = {-v, v} end
table.sort(keyed, function(a, b) return a[1] < b[1] end)
print(keyed[1][2] + keyed[100001][2] + keyed[200000][2])
