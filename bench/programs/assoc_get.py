m = {}
i = 0
while i != 200000:
    m[i] = i
    i += 1
s = 0
i = 0
while i != 200000:
    s += m[i]
    i += 1
print(s)
