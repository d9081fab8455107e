n = 0
i = 0
while i != 20000000:
    if i % 3 == 0:
        n = n + 1
    i = i + 1
print(n)
