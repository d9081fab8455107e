from functools import reduce

v = []
i = 0
while i != 2000000:
    v.append(i)
    i += 1
print(reduce(lambda s, x: s + x, v, 0))
