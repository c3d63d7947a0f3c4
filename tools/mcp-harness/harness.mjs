// Drives `tarnwick mcp` with the official MCP TypeScript SDK client: connects
// over stdio (starting the program) or streamable HTTP (to a running one),
// lists the tools, calls each of them and prints one JSON report on stdout.
//
//   node harness.mjs stdio <protocol version> <plan.json> <program> [args...]
//   node harness.mjs http  <protocol version> <plan.json> <url>
//
// The plan names the arguments of each call: {"calls": [[tool, args], ...]}.
// A call whose name is "$session" in its arguments gets the first session
// id that list_sessions returned. The client checks every structured result
// against the tool's output schema; a mismatch fails the call, and the
// report says so. The protocol version is put into the client's initialize
// request so that the server can agree on an older revision.
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [mode, version, planPath, ...rest] = process.argv.slice(2);
const plan = JSON.parse(readFileSync(planPath, 'utf8'));

let transport;
if (mode === 'stdio') {
  transport = new StdioClientTransport({ command: rest[0], args: rest.slice(1), env: { ...process.env }, stderr: 'inherit' });
} else if (mode === 'http') {
  transport = new StreamableHTTPClientTransport(new URL(rest[0]));
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}

const send = transport.send.bind(transport);
transport.send = (message, options) => {
  if (message.method === 'initialize') {
    message = { ...message, params: { ...message.params, protocolVersion: version } };
  }
  return send(message, options);
};

// The revision the client settled on (the client tells its transport).
let negotiated = null;
const setVersion = transport.setProtocolVersion?.bind(transport);
transport.setProtocolVersion = v => {
  negotiated = v;
  setVersion?.(v);
};

const client = new Client({ name: 'tarnwick-harness', version: '1.0.0' });
const report = { calls: [] };
try {
  await client.connect(transport);
  report.serverVersion = client.getServerVersion();
  report.protocolVersion = negotiated;
  report.instructions = client.getInstructions() ?? null;
  report.capabilities = client.getServerCapabilities();
  report.tools = (await client.listTools()).tools;
  let session = null;
  for (const [name, args] of plan.calls) {
    const filled = JSON.parse(JSON.stringify(args).replaceAll('"$session"', JSON.stringify(session)));
    try {
      const result = await client.callTool({ name, arguments: filled });
      report.calls.push({ name, result });
      if (name === 'list_sessions' && session === null && !result.isError) {
        session = result.structuredContent.sessions[0]?.session_id ?? null;
      }
    } catch (err) {
      report.calls.push({ name, thrown: String(err?.message ?? err) });
    }
  }
  if (mode === 'http') {
    report.sessionId = transport.sessionId ?? null;
    await transport.terminateSession();
  }
  await client.close();
} catch (err) {
  report.fatal = String(err?.stack ?? err);
}
process.stdout.write(JSON.stringify(report) + '\n');
