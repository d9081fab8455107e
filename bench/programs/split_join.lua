local words = {}
for i = 0, 699 do words[#words + 1] = "w" .. ((i * 7919) % 10007) end
local text = table.concat(words, " ")
for k = 1, 8 do text = text .. " " .. text end
local function split(s, sep)
  local t, pos = {}, 1
  while true do
    local a, b = string.find(s, sep, pos, true)
    if not a then t[#t + 1] = string.sub(s, pos) return t end
    t[#t + 1] = string.sub(s, pos, a - 1)
    pos = b + 1
  end
end
local total = 0
for k = 1, 10 do total = total + #table.concat(split(text, " "), " ") end
print(total)
