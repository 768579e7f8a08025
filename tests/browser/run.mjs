// Browser tests: Debian's Chromium driven by playwright-core against the real
// server and a database this script seeds. Usage: node run.mjs <netroster>
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';

const here = dirname(fileURLToPath(import.meta.url));
const bin = process.argv[2];
let chromium;
try {
  ({ chromium } = await import(join(here, 'node_modules/playwright-core/index.mjs')));
} catch (e) {
  console.error('playwright-core is not installed: run scripts/install-deps.sh');
  process.exit(1);
}

let passed = 0, failed = 0;
function check(cond, what) {
  if (cond) { passed++; } else { failed++; console.error('FAIL: ' + what); }
}

async function freePort() {
  return new Promise((res) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => res(p)); });
  });
}

const dir = mkdtempSync(join(tmpdir(), 'netroster-browser-'));
const artifacts = join(here, '..', '..', 'build', 'artifacts');
mkdirSync(artifacts, { recursive: true });
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const dbPath = join(dir, 'b.db');
const token = 'browser-test-token';
const server = spawn(bin, ['-addr', `127.0.0.1:${port}`, '-db', dbPath, '-setup-token', token], { stdio: ['ignore', 'pipe', 'inherit'] });
let log = '';
server.stdout.on('data', (d) => { log += d; });
for (let i = 0; i < 200 && !log.includes('msg=listening'); i++) await new Promise((r) => setTimeout(r, 25));

function sql(text) { execFileSync('sqlite3', [dbPath, text]); }

const hostile = '"><img src=x onerror=alert(1)><script>alert(2)</script>';
sql(`INSERT INTO subnets (cidr, name, created_at) VALUES ('10.0.0.0/24', '${hostile.replace(/'/g, "''")}', 0);`);
const names = ['web1', 'db1', 'mail', 'db2', 'dns', 'proxy', 'files', 'print', 'cam', 'nas'];
names.forEach((n, i) => {
  sql(`INSERT INTO hosts (subnet_id, ip, hostname_dns, status, tags, comments, first_seen, last_seen)
       VALUES (1, '10.0.0.${i + 1}', '${n}.lan', '${i % 3 ? 'up' : 'down'}', 'keep', '', 1, 1);`);
});
sql(`UPDATE hosts SET hostname_override = '${hostile.replace(/'/g, "''")}', comments = '<b>x</b>' WHERE ip = '10.0.0.10';`);
sql(`INSERT INTO scan_events (host_id, ts, event, details) VALUES (10, 1, 'new', '${hostile.replace(/'/g, "''")}');`);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
         '--disable-sync', '--no-first-run', '--disable-quic'],
});
const cspViolations = [];
const dialogs = [];
let dialogAnswer = true;
const context = await browser.newContext();
const page = await context.newPage();
page.on('console', (m) => {
  if (/Content Security Policy|Refused to/.test(m.text())) cspViolations.push(m.text());
});
page.on('dialog', async (d) => { dialogs.push(d.message()); if (dialogAnswer) await d.accept(); else await d.dismiss(); });
page.on('pageerror', (e) => { cspViolations.push('page error: ' + e.message); });

try {
  // First-run setup and sign-in.
  await page.goto(base + '/');
  check(page.url().endsWith('/setup'), 'redirected to setup');
  await page.fill('input[name=setup_token]', token);
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', 'password123');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Create admin")')]);
  check(page.url().endsWith('/login'), 'setup leads to sign-in');
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', 'password123');
  await Promise.all([page.waitForNavigation(), page.click('main button:has-text("Sign in")')]);
  check(page.url() === base + '/', 'signed in to the dashboard');

  // Filter.
  await page.goto(base + '/subnets/1');
  const noInjected = await page.evaluate(() => document.querySelectorAll('img').length === 0 &&
    document.querySelectorAll('script').length === 1 && !document.querySelector('b'));
  check(noInjected, 'hostile texts add no element on the host table');
  await page.check('input.host-check[value="3"]');  // mail: hidden by the filter below
  await page.fill('#host-filter', 'DB');
  check(await page.textContent('#filter-count') === '2 of 10', 'filter count reads 2 of 10');
  check(await page.locator('tr.host-row:visible').count() === 2, 'two rows shown');
  await page.check('#select-all');
  check(await page.textContent('#bulk-count') === '3 selected', 'select-all checks shown rows, earlier checks stay');
  check(await page.isChecked('input.host-check[value="3"]'), 'hidden checked row stays checked');
  check(!(await page.isChecked('input.host-check[value="1"]')), 'hidden unchecked row stays unchecked');

  // Bulk bar guards and the confirmation text.
  await page.click('#bulk-apply');
  check(dialogs.at(-1) === 'Choose a bulk action', 'alert without an action');
  await page.fill('#host-filter', '');
  check(await page.textContent('#filter-count') === '', 'cleared filter empties the count');
  await page.uncheck('#select-all');
  await page.uncheck('input.host-check[value="3"]');
  await page.selectOption('#bulk-action-select', 'set_tags');
  await page.click('#bulk-apply');
  check(dialogs.at(-1) === 'No hosts selected', 'alert without a host');
  await page.check('input.host-check[value="2"]');
  await page.fill('#bulk-value-input', '  web   db ');
  await Promise.all([page.waitForNavigation(), page.click('#bulk-apply')]);
  check(dialogs.at(-1) === 'Set tags on selected hosts? (1 host)', 'confirm text ends in (1 host)');
  check(await page.locator('tr.host-row:has(input[value="2"]) .tag-pill').allTextContents().then((t) => t.join(',')) === 'web,db',
        'bulk tags show after reload');

  // Bulk comment on two hosts, including one hidden by the filter.
  await page.check('input.host-check[value="5"]');
  await page.fill('#host-filter', 'db');
  await page.check('input.host-check[value="4"]');
  await page.selectOption('#bulk-action-select', 'set_comment');
  await page.fill('#bulk-value-input', 'racked');
  await Promise.all([page.waitForNavigation(), page.click('#bulk-apply')]);
  check(dialogs.at(-1) === 'Set comment on selected hosts? (2 hosts)', 'confirm counts hidden checked rows');
  check(await page.locator('tr.host-row:has-text("racked")').count() === 2, 'comments set on both hosts');

  // Bulk delete.
  await page.check('input.host-check[value="9"]');
  await page.selectOption('#bulk-action-select', 'delete');
  await Promise.all([page.waitForNavigation(), page.click('#bulk-apply')]);
  check(dialogs.at(-1) === 'Delete selected hosts? (1 host)', 'delete confirmation');
  check(await page.locator('tr.host-row').count() === 9, 'host deleted');

  // Row editor: focus, save, tags unchanged.
  await page.click('tr.host-row:has(input[value="1"]) .edit-btn');
  check(await page.evaluate(() => document.activeElement && document.activeElement.name) === 'hostname_override',
        'edit puts the cursor in the hostname input');
  await page.keyboard.type('gateway');
  await Promise.all([page.waitForNavigation(), page.click('tr.host-row:has(input[value="1"]) button:has-text("Save")')]);
  check(page.url() === base + '/subnets/1', 'save returns to the subnet page');
  const tags = execFileSync('sqlite3', [dbPath, "SELECT hostname_override || '|' || tags FROM hosts WHERE id = 1"]).toString().trim();
  check(tags === 'gateway|keep', 'row editor keeps the tags: ' + tags);

  // Host page and feed with hostile texts.
  for (const path of ['/hosts/10', '/events', '/']) {
    await page.goto(base + path);
    const clean = await page.evaluate(() => document.querySelectorAll('img').length === 0 &&
      document.querySelectorAll('script').length === 1);
    check(clean, 'no injected element on ' + path);
  }

  // Subnet delete confirmation: declined keeps it, accepted deletes it.
  await page.goto(base + '/subnets');
  dialogAnswer = false;
  await page.click('button.danger');
  await page.waitForTimeout(200);
  check(await page.locator('tbody tr:has(code)').count() === 1, 'declined delete keeps the subnet');
  check(dialogs.at(-1) === 'Delete 10.0.0.0/24?', 'delete asks with the CIDR');
  dialogAnswer = true;
  sql(`INSERT INTO subnets (cidr, created_at) VALUES ('10.0.1.0/24', 0);`);
  await page.goto(base + '/subnets');
  await Promise.all([page.waitForNavigation(), page.locator('tr:has-text("10.0.1.0/24") button.danger').click()]);
  check(await page.locator('tbody tr:has(code)').count() === 1, 'accepted delete removes the subnet');

  // Display preferences: computed styles of key elements, with screenshots.
  sql(`INSERT INTO hosts (subnet_id, ip, status) VALUES (1, '10.0.0.200', 'up');`);
  const combos = [
    ['light', false, 'standard'], ['dark', false, 'standard'], ['light', true, 'standard'],
    ['dark', true, 'compact'], ['light', false, 'compact'],
  ];
  await page.setViewportSize({ width: 1600, height: 900 });
  for (const [theme, wide, density] of combos) {
    await page.goto(base + '/settings');
    await page.selectOption('select[name=theme]', theme);
    if (wide) await page.check('input[name=full_width]'); else await page.uncheck('input[name=full_width]');
    await page.selectOption('select[name=density]', density);
    await Promise.all([page.waitForNavigation(), page.click('main button:has-text("Save")')]);
    check((await page.textContent('.info')).includes('Settings saved.'), 'settings saved notice');
    const name = `${theme}-${wide ? 'wide' : 'normal'}-${density}`;
    for (const path of ['/', '/subnets/1']) {
      await page.goto(base + path);
      const s = await page.evaluate(() => {
        const cs = (el) => (el ? getComputedStyle(el) : null);
        const main = document.querySelector('main');
        const cell = document.querySelector('.hosts-table td');
        const pill = document.querySelector('.status-pill.status-up');
        return {
          bg: cs(document.body).backgroundColor,
          mainWidth: main.getBoundingClientRect().width,
          cellPad: cell ? cs(cell).paddingTop : null,
          pillBg: pill ? cs(pill).backgroundColor : null,
          scheme: cs(document.documentElement).colorScheme,
        };
      });
      check(s.bg === (theme === 'dark' ? 'rgb(15, 17, 21)' : 'rgb(245, 245, 245)'), `${name} ${path} page background ${s.bg}`);
      check(s.scheme === theme, `${name} colour scheme`);
      if (wide) check(s.mainWidth > 1500, `${name} ${path} wide content card ${s.mainWidth}`);
      else check(s.mainWidth <= 1200, `${name} ${path} content card at most 1200px ${s.mainWidth}`);
      if (s.cellPad !== null) {
        check(s.cellPad === (density === 'compact' ? '2.4px' : '6.4px'), `${name} host cell padding ${s.cellPad}`);
      }
      if (s.pillBg !== null) {
        check(s.pillBg === (theme === 'dark' ? 'rgb(15, 46, 27)' : 'rgb(230, 244, 234)'), `${name} up pill ${s.pillBg}`);
      }
      await page.screenshot({ path: join(artifacts, `${name}${path === '/' ? '-dashboard' : '-hosts'}.png`), fullPage: true });
    }
  }
  check(cspViolations.length === 0, 'no content-security-policy violation: ' + cspViolations.join(' | '));
} catch (e) {
  failed++;
  console.error('FAIL: ' + (e && e.stack || e));
} finally {
  await browser.close();
  server.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
