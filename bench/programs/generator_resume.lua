-- The same work as generator.lua: the consumer resumes the generator after
-- each value and keeps the sum.
dofile((arg[0]:gsub("generator_resume%.lua$", "generator.lua")))
