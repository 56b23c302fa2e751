// The OpenID provider of the sign-in tests: a real authorization server on 127.0.0.1 with a
// free port, which checks the PKCE verifier, the redirect URI and the client credentials, and
// whose ID tokens each test case can change.
//
// Usage: node provider.mjs CLIENT_ID CLIENT_SECRET
// Prints one line {"issuer": "..."} once listening. Then reads one JSON case per line on
// standard input and answers "ok" once it applies to the token answers that follow:
//   {"claims": {...}}  members merged into the ID token's claims (null removes one)
//   {"forge": "none" | "hs256" | "other-key" | "unknown-kid"}  how the token is signed instead
//   {"no_id_token": true}  the token answer carries no ID token
// The process ends when standard input closes.
import { createHmac, createPrivateKey, generateKeyPairSync, sign } from 'node:crypto';
import { createInterface } from 'node:readline';
import { OAuth2Server } from 'oauth2-mock-server';

const [clientId, clientSecret] = process.argv.slice(2);
if (!clientId || !clientSecret) {
  process.stderr.write('usage: node provider.mjs CLIENT_ID CLIENT_SECRET\n');
  process.exit(2);
}

const server = new OAuth2Server();
const published = await server.issuer.keys.generate('RS256');
const publishedKey = createPrivateKey({ key: published, format: 'jwk' });
// A key of the right kind that the key set never lists.
const { privateKey: strangerKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });

let current = {};
// The redirect URI of each code's authorization request, which its redemption must repeat.
const redirects = new Map();

const b64 = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');
const unb64 = (s) => JSON.parse(Buffer.from(s, 'base64url').toString());

function reissue(idToken) {
  const [h, p] = idToken.split('.');
  const header = unb64(h);
  const payload = unb64(p);
  for (const [name, value] of Object.entries(current.claims ?? {})) {
    if (value === null) delete payload[name];
    else payload[name] = value;
  }
  let signer = publishedKey;
  switch (current.forge) {
    case 'none': {
      return `${b64({ alg: 'none', typ: 'JWT' })}.${b64(payload)}.`;
    }
    case 'hs256': {
      // Keyed with the public modulus: what a verifier that lets the token pick its
      // algorithm would check it against.
      const text = `${b64({ alg: 'HS256', typ: 'JWT', kid: header.kid })}.${b64(payload)}`;
      return `${text}.${createHmac('sha256', published.n).update(text).digest('base64url')}`;
    }
    case 'other-key':
      signer = strangerKey;
      break;
    case 'unknown-kid':
      header.kid = 'not-in-the-set';
      break;
    default:
      break;
  }
  const text = `${b64(header)}.${b64(payload)}`;
  return `${text}.${sign('sha256', Buffer.from(text), signer).toString('base64url')}`;
}

server.service.on('beforeAuthorizeRedirect', (redirect) => {
  redirects.set(redirect.url.searchParams.get('code'), redirect.url.origin + redirect.url.pathname);
});

server.service.on('beforeResponse', (response, req) => {
  const body = req.body ?? {};
  const refuse = (error) => {
    response.statusCode = 400;
    response.body = { error };
  };
  if (req.headers.authorization !== undefined) return refuse('invalid_client');
  if (body.client_id !== clientId || body.client_secret !== clientSecret) {
    return refuse('invalid_client');
  }
  if (body.grant_type !== 'authorization_code' || !redirects.has(body.code) ||
      redirects.get(body.code) !== body.redirect_uri) {
    return refuse('invalid_grant');
  }
  redirects.delete(body.code);
  if (current.no_id_token) {
    delete response.body.id_token;
  } else if (typeof response.body.id_token === 'string') {
    response.body.id_token = reissue(response.body.id_token);
  }
});

await server.start(0, '127.0.0.1');
// The library names the issuer "localhost", which may resolve to an address it does not
// listen on.
server.issuer.url = `http://127.0.0.1:${server.address().port}`;
process.stdout.write(`${JSON.stringify({ issuer: server.issuer.url })}\n`);

const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (line.trim() === '') return;
  try {
    current = JSON.parse(line);
    process.stdout.write('ok\n');
  } catch (e) {
    process.stdout.write(`error ${e.message}\n`);
  }
});
lines.on('close', async () => {
  await server.stop();
  process.exit(0);
});
