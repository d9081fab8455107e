text = " ".join("w" + str((i * 7919) % 10007) for i in range(700))
for k in range(8):
    text = text + " " + text
print(len(text))
