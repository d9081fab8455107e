xs, x = [], 42
for i in range(200000):
    xs.append(x)
    x = (x * 1103515245 + 12345) % 2147483648
print(len(xs))
