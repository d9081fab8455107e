v = list(range(200000))
print(len(list(filter(lambda x: x % 3 == 0, map(lambda x: x * 2, v)))))
