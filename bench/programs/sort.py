xs, x = [], 42
for i in range(200000):
    xs.append(x)
    x = (x * 1103515245 + 12345) % 2147483648
s = sorted(xs)
print(s[0] + s[100000] + s[199999])
