/*
 * Holds the three texts the browser loads as string literals in the program and hands each out as
 * a view, so nothing is read from disk. The HTML is a frame of mostly empty elements with ids. The
 * script looks those ids up, polls /api/state, fills the elements in and sets class names, which
 * the style sheet turns into colours. Ids, class names and JSON keys therefore tie the texts to
 * each other and to the server, and no compiler checks them: a rename in one place must be made in
 * the others. The token goes from the meta element into the script and from there into the header
 * of its POST.
 */
#include "web/page_files.h"

namespace zrn::web {

// Returns a view of a literal with static storage, so it stays valid for the whole run and needs
// no owner. The text is a template and not ready to send: "{{TOKEN}}" has to be replaced in a
// copy, because the literal itself is read-only. Left in place, the placeholder would be what the
// script sends as its token, and actions would be refused. The dashes and "connecting…" are what a
// visitor sees until the first state answer has been drawn.
std::string_view pageHtml() {
  // The raw string ends at the first `)` followed by `html"`, so quotes need no escaping but that
  // sequence must not occur in the text. Style and script are linked, not inline: the tests want a
  // policy that begins with default-src 'none' and holds no "unsafe" word, and under it a style
  // attribute or an onclick attribute would be blocked. `defer` runs the script after the document
  // is parsed; without it, the lookups of the token and the ids would find nothing. The tests also
  // require that the letters "http" appear nowhere in the page.
  return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="page-token" content="{{TOKEN}}">
<title>Kavrena - fiscal invoices</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
</head>
<body>
<header>
  <h1>Kavrena <span class="sub">fiscal invoices</span></h1>
  <span id="light" class="pill">connecting…</span>
</header>
<main>
  <p id="notice" class="notice" hidden></p>
  <section class="cards">
    <div class="card">
      <h2>Agent</h2>
      <dl>
        <dt>Running since</dt><dd id="since">–</dd>
        <dt>Version</dt><dd id="version">–</dd>
        <dt>Terminal</dt><dd id="terminal">–</dd>
        <dt>Dry run</dt><dd id="dryrun">–</dd>
        <dt>Waiting for the terminal</dt><dd id="waiting">–</dd>
      </dl>
    </div>
    <div class="card today">
      <h2>Today <span id="day" class="sub"></span></h2>
      <div class="counts">
        <div><span id="archived" class="big">–</span><span>fiscalised</span></div>
        <div><span id="errors" class="big">–</span><span>went to the error folder</span></div>
      </div>
    </div>
  </section>
  <section class="card">
    <h2>Latest sales</h2>
    <p class="hint">Press a sale to see its receipt.</p>
    <table id="sales">
      <thead><tr><th>Time</th><th>File</th><th>Invoice number</th><th class="num">Total</th></tr></thead>
      <tbody></tbody>
    </table>
    <p id="nosales" class="empty" hidden>No sale fiscalised today yet.</p>
    <div id="receipt" class="receipt" hidden>
      <div class="receipt-head"><strong id="receipt-title"></strong>
        <button type="button" id="receipt-close" class="link">Close</button></div>
      <div class="receipt-body">
        <pre id="receipt-text"></pre>
        <div id="receipt-image"></div>
      </div>
    </div>
  </section>
  <section class="card">
    <h2>Need a person <span class="sub">error folder, last 7 days</span></h2>
    <ul id="failed" class="failed"></ul>
    <p id="nofailed" class="empty" hidden>Nothing waits for a person.</p>
  </section>
</main>
<footer>Updates itself every few seconds. Only this computer can open this page.</footer>
</body>
</html>
)html";
}

// The view has the same lifetime as that of pageHtml(), and this text has no placeholder. Colours
// are variables on :root, mostly in pairs of text and background. Several classes are set only by
// the script: ok, bad and warn on the pill, state-ok and state-bad on the terminal, some on the
// error count, open on the chosen row and ask on an entry whose outcome is unknown. A search of
// the HTML alone would make them look unused.
std::string_view pageCss() {
  // The cards stand side by side when two columns of 18rem and the 1rem gap fit, so at 37rem of
  // content; with 1rem of padding on both sides of main that is a window of 39rem. At 36rem and
  // below the sales table becomes a grid per row, and nth-child puts the cells in their areas: 1
  // time, 2 file, 3 number, 4 total. This relies on the order in which showToday() appends the
  // cells; a new or moved column needs a matching change here. `.cards .card` wins over the later
  // `.card` margin because it is more specific.
  return R"css(:root {
  --ink: #1f2933; --muted: #616e7c; --line: #e4e7eb; --bg: #f5f7fa; --card: #fff;
  --ok: #1f7a4d; --ok-bg: #e3f6ec; --bad: #b42318; --bad-bg: #fdecea; --warn: #8a5a00;
  --warn-bg: #fff4d6; --accent: #2457a7;
}
* { box-sizing: border-box; }
body { margin: 0; font: 16px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
  color: var(--ink); background: var(--bg); }
header { display: flex; align-items: center; justify-content: space-between; gap: 1rem;
  padding: .8rem 1.2rem; background: #12355b; color: #fff; }
h1 { margin: 0; font-size: 1.3rem; }
h2 { margin: 0 0 .6rem; font-size: 1.05rem; }
.sub { font-weight: normal; color: var(--muted); font-size: .9rem; }
header .sub { color: #c8d6e8; }
main { max-width: 70rem; margin: 0 auto; padding: 1rem; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(18rem, 1fr)); gap: 1rem;
  margin-bottom: 1rem; }
.cards .card { margin-bottom: 0; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: .6rem;
  padding: 1rem 1.2rem; margin-bottom: 1rem; }
dl { display: grid; grid-template-columns: auto 1fr; gap: .3rem 1rem; margin: 0; }
dt { color: var(--muted); }
dd { margin: 0; }
.counts { display: flex; gap: 2rem; }
.counts div { display: flex; flex-direction: column; }
.big { font-size: 2.4rem; font-weight: 600; line-height: 1.1; }
#errors.some { color: var(--bad); }
.pill { padding: .2rem .8rem; border-radius: 1rem; font-weight: 600; font-size: .9rem;
  background: #e4e7eb; color: var(--ink); }
.pill.ok { background: var(--ok-bg); color: var(--ok); }
.pill.bad { background: var(--bad-bg); color: var(--bad); }
.pill.warn { background: var(--warn-bg); color: var(--warn); }
.state-ok { color: var(--ok); font-weight: 600; }
.state-bad { color: var(--bad); font-weight: 600; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: .45rem .5rem; border-bottom: 1px solid var(--line); }
th { color: var(--muted); font-weight: 600; font-size: .85rem; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
tbody tr { cursor: pointer; }
tbody tr:hover, tbody tr.open { background: #eef4fc; }
td.file { word-break: break-all; }
.hint, .empty { color: var(--muted); margin: .2rem 0 .6rem; }
.receipt { margin-top: 1rem; border-top: 2px solid var(--accent); padding-top: .6rem; }
.receipt-head { display: flex; justify-content: space-between; align-items: center; }
.receipt-body { display: flex; flex-wrap: wrap; gap: 1rem; align-items: flex-start; }
.receipt pre { background: #fbfbf8; border: 1px dashed #c9ccd1; padding: .8rem; overflow-x: auto;
  font: 13px/1.35 ui-monospace, "Cascadia Mono", Consolas, monospace; margin: .6rem 0 0;
  max-width: min(100%, 34rem); }
.receipt img { max-width: 100%; border: 1px solid var(--line); margin-top: .6rem; }
ul.failed { list-style: none; margin: 0; padding: 0; }
ul.failed li { border: 1px solid var(--line); border-left: 4px solid var(--bad);
  border-radius: .4rem; padding: .7rem .9rem; margin-bottom: .7rem; }
ul.failed li.ask { border-left-color: var(--warn); }
.failed .name { font-weight: 600; word-break: break-all; }
.failed .when { color: var(--muted); font-size: .85rem; }
.failed .reason { font-family: ui-monospace, Consolas, monospace; font-size: .85rem;
  background: var(--bg); padding: .3rem .5rem; border-radius: .3rem; margin: .4rem 0;
  white-space: pre-wrap; word-break: break-word; }
.failed .advice { margin: .3rem 0; }
button { font: inherit; padding: .4rem 1rem; border-radius: .4rem; border: 1px solid var(--accent);
  background: var(--accent); color: #fff; cursor: pointer; }
button.link { background: none; border: none; color: var(--accent); padding: 0; }
button:disabled { opacity: .5; cursor: default; }
.answer { margin-left: .6rem; color: var(--muted); }
.notice { padding: .6rem 1rem; border-radius: .4rem; background: var(--warn-bg); color: var(--warn); }
footer { text-align: center; color: var(--muted); font-size: .85rem; padding: 1rem; }
@media (max-width: 36rem) {
  main { padding: .5rem; }
  .card { padding: .8rem; }
  thead { display: none; }
  table, tbody { display: block; width: 100%; }
  tbody tr { display: grid; grid-template-columns: 1fr auto;
    grid-template-areas: "time total" "file file" "number number";
    border-bottom: 1px solid var(--line); padding: .4rem 0; }
  td { border: none; padding: .05rem .3rem; }
  td:nth-child(1) { grid-area: time; color: var(--muted); }
  td:nth-child(2) { grid-area: file; }
  td:nth-child(3) { grid-area: number; }
  td:nth-child(4) { grid-area: total; font-weight: 600; }
}
)css";
}

// The script runs one refresh() at load and then one every 3000 ms. Each answer is passed to
// showAgent(), showToday() and showErrors(). The last two keep the JSON they drew last and return
// early when it is the same, so rows and buttons stay in place between polls. Both memories start
// as '' while an empty list gives '[]', so the first answer is drawn even when there is nothing in
// it, and the "nothing here" texts appear. An exception in any of the three ends in the same catch
// as a failed request and shows "agent not answering".
std::string_view pageScript() {
  // act() stores the server's reply in `answers` under day and file, such as day + '/K0001.INP',
  // because the refresh() that follows may rebuild the list and drop the old `out` element.
  // `answers` is part of the string showErrors() compares, so a new reply forces a redraw that
  // shows it again. openSale does the same for the chosen row, which markOpen() finds by day and
  // file after a rebuild. age() rounds down: 59 gives "59 s", 60 gives "1 min", and 3725 gives "1
  // h 2 min", from 3725 / 3600 = 1 and the remaining 125 / 60 = 2.
  return R"js('use strict';
(function () {
  const token = document.querySelector('meta[name="page-token"]').content;
  const $ = (id) => document.getElementById(id);
  let openSale = null;

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function age(seconds) {
    if (seconds < 60) return seconds + ' s';
    if (seconds < 3600) return Math.floor(seconds / 60) + ' min';
    return Math.floor(seconds / 3600) + ' h ' + Math.floor((seconds % 3600) / 60) + ' min';
  }
  function money(n) { return Number(n).toFixed(2); }
  function query(day, file) {
    return 'day=' + encodeURIComponent(day) + '&file=' + encodeURIComponent(file);
  }
  function notice(text) {
    const n = $('notice');
    n.textContent = text || '';
    n.hidden = !text;
  }

  function showAgent(a) {
    $('since').textContent = a.runningSince || '–';
    $('version').textContent = a.version;
    const t = $('terminal');
    t.textContent = '';
    if (a.terminal.ready) {
      t.appendChild(el('span', 'state-ok', 'ready'));
    } else {
      t.appendChild(el('span', 'state-bad', 'held since ' + a.terminal.since));
      t.appendChild(el('div', 'sub', a.terminal.cause));
    }
    $('dryrun').textContent = a.dryRun ? 'on - nothing is sent to the terminal' : 'off';
    $('waiting').textContent = a.waiting === 0 ? 'none'
      : a.waiting + (a.waiting === 1 ? ' file' : ' files') + ', oldest ' + age(a.oldestWaitingSeconds);
    const light = $('light');
    if (!a.terminal.ready) { light.className = 'pill bad'; light.textContent = 'terminal held'; }
    else if (a.dryRun) { light.className = 'pill warn'; light.textContent = 'dry run'; }
    else { light.className = 'pill ok'; light.textContent = 'running'; }
  }

  function showReceipt(sale) {
    openSale = sale;
    $('receipt').hidden = false;
    $('receipt-title').textContent = sale.file + (sale.invoiceNumber ? ' - ' + sale.invoiceNumber : '');
    const pre = $('receipt-text');
    pre.textContent = sale.receipt ? 'loading…' : 'No receipt text was saved for this sale.';
    if (sale.receipt) {
      fetch('/receipt?' + query(sale.day, sale.file), { cache: 'no-store' })
        .then((r) => r.text().then((t) => { pre.textContent = r.ok ? t : t.trim(); }))
        .catch(() => { pre.textContent = 'The agent did not answer.'; });
    }
    const img = $('receipt-image');
    img.textContent = '';
    if (sale.image === 'png') {
      const i = el('img');
      i.alt = 'Receipt image of ' + sale.file;
      i.src = '/image?' + query(sale.day, sale.file);
      img.appendChild(i);
    } else if (sale.image) {
      const link = el('a', '', 'Open the receipt image (' + sale.image.toUpperCase() + ')');
      link.href = '/image?' + query(sale.day, sale.file);
      link.target = '_blank';
      link.rel = 'noopener';
      img.appendChild(link);
    }
    markOpen();
  }
  function markOpen() {
    for (const row of $('sales').tBodies[0].rows) {
      row.classList.toggle('open', !!openSale && row.dataset.file === openSale.file &&
        row.dataset.day === openSale.day);
    }
  }

  let shownSales = '';
  function showToday(t) {
    $('day').textContent = t.day;
    $('archived').textContent = t.archived;
    $('errors').textContent = t.errors;
    $('errors').classList.toggle('some', t.errors > 0);
    const shown = JSON.stringify(t.sales);
    if (shown === shownSales) return;
    shownSales = shown;
    const body = $('sales').tBodies[0];
    body.textContent = '';
    for (const s of t.sales) {
      const row = el('tr');
      row.dataset.file = s.file;
      row.dataset.day = s.day;
      row.appendChild(el('td', '', s.time));
      row.appendChild(el('td', 'file', s.file));
      row.appendChild(el('td', 'number', s.invoiceNumber || '–'));
      row.appendChild(el('td', 'num', money(s.total)));
      row.addEventListener('click', () => showReceipt(s));
      body.appendChild(row);
    }
    $('nosales').hidden = t.sales.length > 0;
    $('sales').hidden = t.sales.length === 0;
    markOpen();
  }

  const answers = {};
  let shownErrors = '';
  function act(action, e, button, out) {
    button.disabled = true;
    out.textContent = 'working…';
    fetch('/api/' + action, {
      method: 'POST',
      headers: { 'X-Page-Token': token, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: query(e.day, e.file),
      cache: 'no-store',
    }).then((r) => r.text().then((t) => {
      answers[e.day + '/' + e.file] = t.trim();
      out.textContent = t.trim();
      button.disabled = false;
      refresh();
    })).catch(() => { out.textContent = 'The agent did not answer.'; button.disabled = false; });
  }

  function showErrors(list) {
    // Rebuilt only when it changed, so that a button is not replaced under the pointer.
    const shown = JSON.stringify(list) + JSON.stringify(answers);
    if (shown === shownErrors) return;
    shownErrors = shown;
    const ul = $('failed');
    ul.textContent = '';
    for (const e of list) {
      const li = el('li', e.action === 'ask-terminal' ? 'ask' : '');
      li.dataset.file = e.file;
      li.appendChild(el('div', 'name', e.file));
      li.appendChild(el('div', 'when', e.day + ' · ' + e.time.slice(11)));
      li.appendChild(el('div', 'reason', e.reason));
      li.appendChild(el('div', 'advice', e.advice));
      if (e.action) {
        const label = e.action === 'submit-again' ? 'Submit again' : 'Ask the terminal';
        const button = el('button', 'action', label);
        button.type = 'button';
        const out = el('span', 'answer', answers[e.day + '/' + e.file] || '');
        button.addEventListener('click', () => act(e.action, e, button, out));
        li.appendChild(button);
        li.appendChild(out);
      }
      ul.appendChild(li);
    }
    $('nofailed').hidden = list.length > 0;
  }

  function refresh() {
    fetch('/api/state', { cache: 'no-store' })
      .then((r) => { if (!r.ok) throw new Error(); return r.json(); })
      .then((s) => {
        notice('');
        showAgent(s.agent);
        showToday(s.today);
        showErrors(s.errors);
      })
      .catch(() => {
        const light = $('light');
        light.className = 'pill bad';
        light.textContent = 'agent not answering';
        notice('The agent does not answer. Is the service running?');
      });
  }

  $('receipt-close').addEventListener('click', () => {
    openSale = null;
    $('receipt').hidden = true;
    markOpen();
  });
  refresh();
  setInterval(refresh, 3000);
})();
)js";
}

}  // namespace zrn::web
