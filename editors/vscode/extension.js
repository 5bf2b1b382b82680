// The Dovrel extension: starts `dovrel-tool lsp` as the language server of .dovrel files and
// offers its commands (render the score to a song beside it, play it, stop) in the palette.
'use strict';

const vscode = require('vscode');
const { LanguageClient, TransportKind, ExecuteCommandRequest } = require('vscode-languageclient/node');

let client;

async function runOnScore(command) {
  const editor = vscode.window.activeTextEditor;
  if (!editor || editor.document.languageId !== 'dovrel') {
    vscode.window.showWarningMessage('Open a Dovrel score first.');
    return;
  }
  try {
    const result = await client.sendRequest(ExecuteCommandRequest.type, {
      command,
      arguments: [editor.document.uri.toString()],
    });
    if (result && result.song) vscode.window.showInformationMessage(`Wrote ${result.song}`);
  } catch (e) {
    vscode.window.showErrorMessage(e && e.message ? e.message : String(e));
  }
}

function activate(context) {
  const tool = vscode.workspace.getConfiguration('dovrel').get('toolPath') || 'dovrel-tool';
  const serverOptions = { command: tool, args: ['lsp'], transport: TransportKind.stdio };
  const clientOptions = {
    documentSelector: [
      { scheme: 'file', language: 'dovrel' },
      { scheme: 'untitled', language: 'dovrel' },
    ],
  };
  client = new LanguageClient('dovrel', 'Dovrel', serverOptions, clientOptions);
  context.subscriptions.push(
    vscode.commands.registerCommand('dovrel.renderSong', () => runOnScore('dovrel.render')),
    vscode.commands.registerCommand('dovrel.playSong', () => runOnScore('dovrel.play')),
    vscode.commands.registerCommand('dovrel.stopSong', () =>
      client.sendRequest(ExecuteCommandRequest.type, { command: 'dovrel.stop', arguments: [] })),
  );
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
