local xs, x = {}, 42
for i = 1, 200000 do xs[i] = x; x = (x * 1103515245 + 12345) % 2147483648 end
print(#xs)
