# A generator yielding 10k integers to a consumer that sums them, 100 times
# (the consumer resumes the generator after each value).
def gen(n):
    for i in range(n):
        yield i


def gen_sum(n):
    s = 0
    for v in gen(n):
        s += v
    return s


print(sum(gen_sum(10000) for _ in range(100)))
