local words = {}
for i = 0, 699 do words[#words + 1] = "w" .. ((i * 7919) % 10007) end
local text = table.concat(words, " ")
for k = 1, 8 do text = text .. " " .. text end
print(#text)
