# A generator yielding 10k integers to a consumer that sums them, 100 times.
def gen(n):
    for i in range(n):
        yield i


print(sum(sum(gen(10000)) for _ in range(100)))
