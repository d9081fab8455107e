local words = {}
for i = 0, 699 do words[#words + 1] = "w" .. ((i * 7919) % 10007) .. (i % 9 == 0 and "," or "") end
local text = table.concat(words, " ")
for k = 1, 8 do text = text .. " " .. text end
local total = 0
for k = 1, 5 do
  local matches = {}
  for w in string.gmatch(text, "%w+") do matches[#matches + 1] = w end
  total = total + #table.concat(matches, ",")
end
print(total)
