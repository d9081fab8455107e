v = []
i = 0
while i != 2000000:
    v.append(i)
    i += 1
s = 0
i = 0
while i != 2000000:
    s += v[i]
    i += 1
print(s)
