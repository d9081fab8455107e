from functools import reduce

recs = []
i = 0
while i != 50000:
    recs.append({"id": i, "dept": "d" + str(i * 7 % 50), "age": 20 + i % 45, "name": "u" + str(i)})
    i += 1


def count_dept(m, r):
    m[r["dept"]] = m.get(r["dept"], 0) + 1
    return m


def sum_age(m, r):
    m[r["dept"]] = m.get(r["dept"], 0) + r["age"]
    return m


counts = reduce(count_dept, recs, {})
ages = reduce(sum_age, recs, {})
q = reduce(lambda n, r: n + 1 if r["age"] > 40 and r["dept"] == "d3" else n, recs, 0)
print(len(counts) + counts["d0"] + ages["d7"] + q)
