// The official MCP SDK client against the service's endpoint, and tool results in the shape the
// tests read them.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

// A client connected to `url` (initialize done); with `token`, every request carries it as a
// bearer token. Its transport is `client.transport`.
export async function connectMcp(url, { name = 'e2e-client', token } = {}) {
  const client = new Client({ name, version: '1.0.0' });
  const options = token ? { requestInit: { headers: { Authorization: `Bearer ${token}` } } } : undefined;
  await client.connect(new StreamableHTTPClientTransport(new URL(url), options));
  return client;
}

// Calls the tool and returns its first text, all its content, whether it is an error result and
// its structured content.
export async function callTool(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  return { text: r.content?.[0]?.text, content: r.content, isError: Boolean(r.isError), structured: r.structuredContent };
}
