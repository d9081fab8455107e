m = {}
i = 0
while i != 200000:
    m[i] = i
    i += 1
print(len(m))
