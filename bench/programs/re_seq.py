import re
text = " ".join("w" + str((i * 7919) % 10007) + ("," if i % 9 == 0 else "") for i in range(700))
for k in range(8):
    text = text + " " + text
word = re.compile(r"\w+")
total = 0
for k in range(5):
    total += len(",".join(word.findall(text)))
print(total)
