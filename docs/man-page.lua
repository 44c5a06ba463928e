-- pandoc filter for the man page made from docs/glyphmill.md
-- (cmake/ManPage.cmake runs it).
--
-- Section names in capitals, as man pages have them ("## Name" is NAME).
function Header(header)
  if header.level == 1 then
    return pandoc.walk_block(header, {
      Str = function(s) return pandoc.Str(s.text:upper()) end,
    })
  end
end

-- pandoc gives a table's columns shares of 70 characters, but a man page on
-- an 80-column terminal has 71 beside its indent (70 here, for rounding), and tbl puts 3 between
-- columns: the shares are scaled to fit, so that tbl need not warn.
local page_width = 70
local pandoc_width = 70
local column_gap = 3
function Table(table)
  local columns = #table.colspecs
  local scale = (page_width - column_gap * (columns - 1)) / pandoc_width
  for _, column in ipairs(table.colspecs) do
    if type(column[2]) == "number" then
      column[2] = column[2] * scale
    end
  end
  return table
end

-- The page starts with a do-not-edit banner; its lines are ragged on the
-- right, since a justified line in a narrow table column that holds one long
-- word (a path, "MinIsBlack/MinIsWhite:") cannot be spread and troff warns
-- of it; and no word is hyphenated, so that paths and options (build-release/,
-- --keep-alpha) read as they are typed.
function Pandoc(doc)
  doc.blocks:insert(1, pandoc.RawBlock("man",
    '.\\" Made from docs/glyphmill.md by pandoc and docs/man-page.lua; do not edit.\n.ad l\n.nh'))
  return doc
end
