v = []
i = 0
while i != 1000000:
    v.append(i)
    i += 1
print(len(v))
