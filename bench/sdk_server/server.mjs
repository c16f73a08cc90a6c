// The smallest stdio server that the protocol's official TypeScript SDK makes:
// the baseline that the ping benchmark measures tavix-capture against. The SDK
// answers ping itself; one tool is registered so that the server is a tool
// server like ours.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';

const server = new McpServer({ name: 'sdk-baseline', version: '1.0.0' });
server.registerTool('noop', { description: 'Does nothing.' }, async () => ({
  content: [{ type: 'text', text: 'ok' }],
}));
await server.connect(new StdioServerTransport());
