// Real game clients and game servers, from the minecraft-protocol library,
// talking through a quelvane process on loopback: status pings and
// offline-mode logins for several game versions, each routed by the server
// address that the client writes in its handshake.
//
// Run by ctest (tests/client/CMakeLists.txt) as
//   QUELVANE_BIN=/path/to/quelvane node --test-reporter=spec game_client.test.mjs
// after `npm ci` in this folder.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createRequire } from 'node:module'
import { spawn } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(import.meta.url)

function fatal (message) {
  console.error(`game_client: ${message}`)
  process.exit(1)
}

function load (name) {
  try {
    return require(name)
  } catch (err) {
    if (err.code !== 'MODULE_NOT_FOUND') throw err
    fatal(`cannot load '${name}' (${err.message.split('\n')[0]}): node_modules is missing or incomplete; ` +
      `run 'npm ci' in ${here} (scripts/test.sh does)`)
  }
}

const mc = load('minecraft-protocol')
const mcDataFor = load('minecraft-data')
const serverUtil = load('minecraft-server-util')

const QUELVANE_BIN = process.env.QUELVANE_BIN
if (!QUELVANE_BIN) fatal('QUELVANE_BIN is not set; point it at the built quelvane binary')
try {
  fs.accessSync(QUELVANE_BIN, fs.constants.X_OK)
} catch {
  fatal(`QUELVANE_BIN=${QUELVANE_BIN} is not an executable file`)
}

// Oldest with a different wire layout, the last before 1.20.5 and the newest
// the library speaks (1.20.2 and later pass through a configuration state).
const VERSIONS = ['1.8.9', '1.20.4', '1.21.4']
const NEWEST = VERSIONS.at(-1)
const STEP_MS = 10_000 // bound on any one client exchange
const PROBE_CHANNEL = 'quelvane:probe'

// ---------------------------------------------------------------------------
// Process hygiene: every quelvane started here dies with this process, and a
// watchdog ends the whole run well inside ctest's limit.

const children = new Set()
function killChildren () {
  for (const child of children) {
    try { child.kill('SIGKILL') } catch {}
  }
}
process.on('exit', killChildren)
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    killChildren()
    process.exit(1)
  })
}
setTimeout(() => {
  console.error('game_client: still running after 100 s, giving up')
  killChildren()
  process.exit(1)
}, 100_000).unref()

// ---------------------------------------------------------------------------
// Helpers

function within (ms, what, promise) {
  let timer
  const expiry = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms)
  })
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer))
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

function freePort () {
  return new Promise((resolve, reject) => {
    const probe = net.createServer()
    probe.once('error', reject)
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address()
      probe.close(() => resolve(port))
    })
  })
}

// True when process `pid` holds a listening TCP socket on `port`, read from
// /proc so that no probe connection reaches quelvane (it would be routed).
function listensOn (pid, port) {
  const inodes = new Set()
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text
    try { text = fs.readFileSync(table, 'utf8') } catch { continue }
    for (const line of text.split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/)
      if (cols.length < 10 || cols[3] !== '0A') continue
      if (parseInt(cols[1].split(':')[1], 16) === port) inodes.add(`socket:[${cols[9]}]`)
    }
  }
  if (inodes.size === 0) return false
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try { return inodes.has(fs.readlinkSync(`/proc/${pid}/fd/${fd}`)) } catch { return false }
    })
  } catch {
    return false
  }
}

const uniqueName = () => 'p' + crypto.randomBytes(6).toString('hex') // 13 chars, under the 16 allowed

// ---------------------------------------------------------------------------
// Game servers

// An offline-mode game server of one version. It records every handshake it
// receives and every player that joins; a joining player gets a login packet
// carrying this server's entity id, and each probe on PROBE_CHANNEL is sent
// back prefixed with the server's name.
async function startBackend (name, version, entityId) {
  const mcData = mcDataFor(version)
  const motd = `${name} on ${version}`
  const server = mc.createServer({
    host: '127.0.0.1',
    port: 0,
    'online-mode': false,
    version,
    motd,
    maxPlayers: 10,
    hideErrors: true
  })
  const backend = { name, motd, entityId, server, handshakes: [], players: new Map() }

  server.on('connection', (client) => {
    client.once('set_protocol', (p) => backend.handshakes.push({
      serverHost: p.serverHost,
      serverPort: p.serverPort,
      protocolVersion: p.protocolVersion,
      nextState: p.nextState
    }))
  })
  server.on('playerJoin', (client) => {
    backend.players.set(client.username, {
      client,
      serverHost: client.serverHost,
      serverPort: client.serverPort,
      protocolVersion: client.protocolVersion,
      ended: new Promise((resolve) => client.once('end', resolve))
    })
    client.write('login', {
      dimension: 0, // fields of versions that have no ready-made login packet
      difficulty: 2,
      levelType: 'default',
      ...mcData.loginPacket,
      entityId,
      isHardcore: false,
      gameMode: 0,
      previousGameMode: 1,
      hashedSeed: [0, 0],
      maxPlayers: 10,
      viewDistance: 10,
      reducedDebugInfo: false,
      enableRespawnScreen: true,
      isDebug: false,
      isFlat: false,
      enforceSecureChat: false
    })
    client.on('custom_payload', (p) => {
      if (p.channel !== PROBE_CHANNEL) return
      client.write('custom_payload', { channel: PROBE_CHANNEL, data: Buffer.concat([Buffer.from(`${name}:`), p.data]) })
    })
  })

  await within(STEP_MS, `${motd}: listen`, new Promise((resolve, reject) => {
    server.once('listening', resolve)
    server.once('error', reject)
  }))
  backend.port = server.socketServer.address().port
  return backend
}

async function stopBackend (backend) {
  if (!backend) return
  const closed = new Promise((resolve) => backend.server.socketServer.once('close', resolve))
  backend.server.close()
  for (const client of Object.values(backend.server.clients)) client.socket?.destroy()
  await within(STEP_MS, `${backend.motd}: close`, closed).catch(() => {})
}

// ---------------------------------------------------------------------------
// quelvane

async function startQuelvane ({ routes, fallback }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelvane-client-'))
  const configPath = path.join(dir, 'config.json')
  let lastLog = ''
  for (let attempt = 1; attempt <= 3; attempt++) {
    const port = await freePort()
    const config = {
      listen: `127.0.0.1:${port}`,
      routes: routes.map(([serverAddress, backend]) => ({ serverAddress, backend: `127.0.0.1:${backend.port}` })),
      default: `127.0.0.1:${fallback.port}`,
      logLevel: 'debug'
    }
    fs.writeFileSync(configPath, JSON.stringify(config, null, 2))
    const child = spawn(QUELVANE_BIN, [configPath], { stdio: ['ignore', 'pipe', 'pipe'] })
    children.add(child)
    let log = ''
    child.stdout.on('data', (d) => { log += d })
    child.stderr.on('data', (d) => { log += d })
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
      children.delete(child)
      resolve({ code, signal })
    }))
    child.once('error', (err) => { log += `spawn failed: ${err.message}\n` })

    const deadline = Date.now() + STEP_MS
    while (child.exitCode === null && child.signalCode === null && Date.now() < deadline &&
           !(child.pid && listensOn(child.pid, port))) {
      await sleep(20)
    }
    if (child.exitCode === null && child.signalCode === null && listensOn(child.pid, port)) {
      return {
        port,
        child,
        log: () => log,
        tail: (n = 30) => log.trimEnd().split('\n').slice(-n).join('\n'),
        async stop () {
          if (child.exitCode === null && child.signalCode === null) {
            child.kill('SIGTERM')
            await within(3000, 'quelvane exit after SIGTERM', exited).catch(() => {
              child.kill('SIGKILL')
              return within(3000, 'quelvane exit after SIGKILL', exited)
            })
          }
          fs.rmSync(dir, { recursive: true, force: true })
        }
      }
    }
    child.kill('SIGKILL')
    await within(3000, 'quelvane exit', exited).catch(() => {})
    lastLog = `attempt ${attempt} on port ${port}: exit=${child.exitCode} signal=${child.signalCode}\n${log}`
  }
  fs.rmSync(dir, { recursive: true, force: true })
  throw new Error(`quelvane did not start listening:\n${lastLog}`)
}

// Runs a test body and, when it fails, adds quelvane's latest log lines to
// the error; afterwards quelvane must still be running.
async function checked (q, body) {
  try {
    await body()
  } catch (err) {
    const log = `\n--- quelvane log (last lines) ---\n${q?.tail() ?? '(not started)'}`
    err.message += log
    if (typeof err.stack === 'string') err.stack += log // what the reporter prints
    throw err
  }
  assert.ok(q.child.exitCode === null && q.child.signalCode === null,
    `quelvane exited during the test (code ${q.child.exitCode}, signal ${q.child.signalCode})\n${q.tail()}`)
}

// ---------------------------------------------------------------------------
// Clients, always dialling quelvane on loopback while writing `host` as the
// server address (no name resolution takes place).

const throughQuelvane = (q) => (client) => client.setSocket(net.connect(q.port, '127.0.0.1'))

function statusPing (q, host, version) {
  return within(STEP_MS + 2000, `status ping for ${JSON.stringify(host)}`, mc.ping({
    host,
    port: q.port,
    version,
    closeTimeout: STEP_MS,
    noPongTimeout: STEP_MS / 2,
    connect: throughQuelvane(q)
  }))
}

const motdOf = (status) => typeof status.description === 'string' ? status.description : status.description?.text

// Logs in offline, waits for the play-state login packet, then sends a probe
// of random bytes and waits for its echo. Resolves with the session, whose
// client the caller must end.
function login (q, host, version, username) {
  const client = mc.createClient({
    host,
    port: q.port,
    version,
    username,
    auth: 'offline',
    hideErrors: true,
    connect: throughQuelvane(q)
  })
  const ended = new Promise((resolve) => client.once('end', resolve))
  const probe = crypto.randomBytes(4000) // above the compression threshold, so compressed frames pass too
  const session = new Promise((resolve, reject) => {
    let entityId
    client.on('error', reject) // stays attached: an 'error' without a listener would throw
    client.once('end', (reason) => reject(new Error(`connection ended before the probe echo: ${reason}`)))
    client.once('login', (packet) => {
      entityId = packet.entityId
      client.write('custom_payload', { channel: PROBE_CHANNEL, data: probe })
    })
    client.on('custom_payload', (packet) => {
      if (packet.channel === PROBE_CHANNEL) resolve({ client, ended, entityId, probe, echo: packet.data })
    })
  })
  return within(STEP_MS, `login as ${username} via ${JSON.stringify(host)}`, session).catch((err) => {
    client.socket?.destroy()
    throw err
  })
}

// The session reached play on `backend`, which saw the handshake unchanged,
// and the probe made the round trip through it.
function assertSessionOn (backend, session, { q, host, version, username }) {
  assert.equal(session.entityId, backend.entityId,
    `login packet for ${JSON.stringify(host)} should come from ${backend.name}`)
  assert.ok(session.echo.equals(Buffer.concat([Buffer.from(`${backend.name}:`), session.probe])),
    `probe echo via ${JSON.stringify(host)} should come back intact from ${backend.name}`)
  const player = backend.players.get(username)
  assert.ok(player, `${backend.name} should have seen ${username} join`)
  assert.deepEqual(
    { serverHost: player.serverHost, serverPort: player.serverPort, protocolVersion: player.protocolVersion },
    { serverHost: host, serverPort: q.port, protocolVersion: mcDataFor(version).version.version })
}

function assertStatusFrom (backend, status, { q, host, version }) {
  assert.equal(motdOf(status), backend.motd, `status for ${JSON.stringify(host)} should come from ${backend.name}`)
  assert.equal(typeof status.latency, 'number', `ping/pong via ${JSON.stringify(host)} should complete`)
  assert.ok(backend.handshakes.some((h) => h.serverHost === host && h.serverPort === q.port && h.nextState === 1 &&
    h.protocolVersion === mcDataFor(version).version.version),
  `${backend.name} should have received the status handshake for ${JSON.stringify(host)} unchanged`)
}

// ---------------------------------------------------------------------------
// Tests

describe('game clients through quelvane', { concurrency: true }, () => {
  for (const version of VERSIONS) {
    describe(`game version ${version}`, { concurrency: 1, timeout: 60_000 }, () => {
      const backends = {}
      let q

      before(async () => {
        backends.alpha = await startBackend('alpha', version, 1001)
        backends.beta = await startBackend('beta', version, 2002)
        backends.fallback = await startBackend('fallback', version, 3003)
        q = await startQuelvane({
          routes: [['alpha.test', backends.alpha], ['beta.test', backends.beta]],
          fallback: backends.fallback
        })
      })
      after(async () => {
        await q?.stop()
        await Promise.all(Object.values(backends).map(stopBackend))
      })

      // Server addresses that differ from a route only in letter case, a
      // trailing dot or an appended mod marker are other addresses.
      const statusCases = [
        ['alpha.test', 'alpha'],
        ['beta.test', 'beta'],
        ['unrouted.test', 'fallback'],
        ...(version === NEWEST
          ? [['ALPHA.TEST', 'fallback'], ['alpha.test.', 'fallback'], ['alpha.test\0FML3\0', 'fallback']]
          : [])
      ]
      for (const [host, expected] of statusCases) {
        test(`status ping for ${JSON.stringify(host)} answers with the ${expected} MOTD`, () => checked(q, async () => {
          const status = await statusPing(q, host, version)
          assertStatusFrom(backends[expected], status, { q, host, version })
        }))
      }

      // Who ends the session; the end must reach the other side through quelvane.
      const loginCases = [
        ['alpha.test', 'alpha', 'client'],
        ['beta.test', 'beta', 'server'],
        ['unrouted.test', 'fallback', 'client']
      ]
      for (const [host, expected, closer] of loginCases) {
        test(`login via ${JSON.stringify(host)} plays on ${expected}; the ${closer} hangs up`, () => checked(q, async () => {
          const username = uniqueName()
          const session = await login(q, host, version, username)
          try {
            assertSessionOn(backends[expected], session, { q, host, version, username })
            const player = backends[expected].players.get(username)
            if (closer === 'client') session.client.end()
            else player.client.end('closing')
            await within(STEP_MS, 'server side sees the session end', player.ended)
            await within(STEP_MS, 'client side sees the session end', session.ended)
          } finally {
            session.client.socket.destroy()
          }
        }))
      }

      if (version === NEWEST) {
        test('concurrent logins and pings each land on their own backend', () => checked(q, async () => {
          const hosts = [['alpha.test', 'alpha'], ['beta.test', 'beta'], ['elsewhere.test', 'fallback']]
          const logins = hosts.flatMap(([host, expected]) => [1, 2, 3].map(() => ({ host, expected, username: uniqueName() })))
          const [sessions, statuses] = await Promise.all([
            Promise.allSettled(logins.map((l) => login(q, l.host, version, l.username))),
            Promise.all(hosts.map(([host]) => statusPing(q, host, version)))
          ])
          try {
            sessions.forEach((s, i) => assert.equal(s.status, 'fulfilled', `${logins[i].username} via ${logins[i].host}: ${s.reason}`))
            sessions.forEach((s, i) => assertSessionOn(backends[logins[i].expected], s.value, { q, version, ...logins[i] }))
            statuses.forEach((status, i) => assertStatusFrom(backends[hosts[i][1]], status, { q, host: hosts[i][0], version }))
          } finally {
            for (const s of sessions) if (s.status === 'fulfilled') s.value.client.socket.destroy()
          }
        }))
      }
    })
  }

  // A second, independent status client: it writes the address it dialled
  // (127.0.0.1) and protocol 47, and can also send the pre-1.7 server list
  // ping, whose first bytes are no readable handshake.
  describe('other status clients', { concurrency: 1, timeout: 60_000 }, () => {
    const backends = {}
    let q

    before(async () => {
      backends.alpha = await startBackend('alpha', NEWEST, 1001)
      backends.fallback = await startBackend('fallback', NEWEST, 3003)
      q = await startQuelvane({ routes: [['127.0.0.1', backends.alpha]], fallback: backends.fallback })
    })
    after(async () => {
      await q?.stop()
      await Promise.all(Object.values(backends).map(stopBackend))
    })

    test('minecraft-server-util status is routed by the address it writes', () => checked(q, async () => {
      const status = await serverUtil.status('127.0.0.1', q.port, { enableSRV: false, timeout: STEP_MS })
      assert.equal(status.motd.clean, backends.alpha.motd)
      assert.ok(backends.alpha.handshakes.some((h) => h.serverHost === '127.0.0.1' && h.serverPort === q.port && h.protocolVersion === 47))
    }))

    // quelvane holds such a client until its handshake deadline (10 s) and
    // then replays its bytes to the default backend; meanwhile other clients
    // are served.
    test('a legacy server list ping reaches the default backend without holding up others', () => checked(q, async () => {
      const legacy = serverUtil.statusLegacy('127.0.0.1', q.port, { enableSRV: false, timeout: 20_000 })
      legacy.catch(() => {}) // awaited below; keeps an early rejection from being reported as unhandled
      const started = Date.now()
      const modern = await serverUtil.status('127.0.0.1', q.port, { enableSRV: false, timeout: STEP_MS })
      assert.equal(modern.motd.clean, backends.alpha.motd)
      assert.ok(Date.now() - started < 5000, `a status ping took ${Date.now() - started} ms while a legacy ping was pending`)
      const old = await within(25_000, 'legacy server list ping', legacy)
      assert.equal(old.motd.clean, backends.fallback.motd)
      assert.equal(old.version?.protocol, mcDataFor(NEWEST).version.version)
    }))
  })
})
