-- Neovim's built-in LSP client against `dovrel-tool lsp`, run headless by lsp_neovim_test.cpp.
-- Opens the score, waits for the server's findings, asks for a hover on the track name and a
-- completion after "E4:", writes what it received as JSON to $DOVREL_RECEIVED and quits
-- (status 1 when something did not come).

local function fail(why)
  io.stderr:write('neovim_client: ' .. why .. '\n')
  vim.cmd('cquit 1')
end

local ok, err = pcall(function()
  vim.cmd('edit ' .. vim.fn.fnameescape(os.getenv('DOVREL_SCORE')))
  local buf = vim.api.nvim_get_current_buf()
  local client_id = vim.lsp.start_client({
    name = 'dovrel',
    cmd = { os.getenv('DOVREL_TOOL'), 'lsp' },
    root_dir = vim.fn.fnamemodify(os.getenv('DOVREL_SCORE'), ':h'),
  })
  if not client_id then return fail('the server did not start') end
  vim.lsp.buf_attach_client(buf, client_id)

  if not vim.wait(30000, function() return #vim.diagnostic.get(buf) > 0 end, 50) then
    return fail('no findings came')
  end
  local received = { diagnostics = {} }
  local found = vim.diagnostic.get(buf)
  table.sort(found, function(a, b) return a.lnum < b.lnum or (a.lnum == b.lnum and a.col < b.col) end)
  for _, d in ipairs(found) do
    table.insert(received.diagnostics, { lnum = d.lnum, col = d.col, message = d.message })
  end

  local client = vim.lsp.get_client_by_id(client_id)
  local doc = { uri = vim.uri_from_bufnr(buf) }
  local hover = client.request_sync('textDocument/hover',
    { textDocument = doc, position = { line = 1, character = 8 } }, 30000, buf)
  if not hover or hover.err or not hover.result then return fail('no hover came') end
  received.hover = hover.result.contents.value

  local completion = client.request_sync('textDocument/completion',
    { textDocument = doc, position = { line = 1, character = 34 } }, 30000, buf)
  if not completion or completion.err or not completion.result then
    return fail('no completion came')
  end
  received.completion = {}
  for _, item in ipairs(completion.result.items) do table.insert(received.completion, item.label) end

  local file = io.open(os.getenv('DOVREL_RECEIVED'), 'w')
  file:write(vim.fn.json_encode(received))
  file:close()
  client.stop()
  vim.cmd('qall!')
end)
if not ok then fail(tostring(err)) end
