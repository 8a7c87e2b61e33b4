'use strict';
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

  // A refusal of the last press, per file; an action the agent took on
  // reports through the state (the file's "outcome") instead.
  const answers = {};
  let shownErrors = '';
  function act(action, e, button, out) {
    const key = e.day + '/' + e.file;
    button.disabled = true;
    out.textContent = 'working…';
    fetch('/api/' + action, {
      method: 'POST',
      headers: { 'X-Page-Token': token, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: query(e.day, e.file),
      cache: 'no-store',
    }).then((r) => r.text().then((t) => {
      if (r.status === 202) delete answers[key];
      else answers[key] = t.trim();
      out.textContent = t.trim();
      button.disabled = false;
      refresh();
    })).catch(() => { out.textContent = 'The agent did not answer.'; button.disabled = false; });
  }

  // What the last press on a file came to, beside its button: a refusal,
  // or the outcome of its action (under way, or its answer and when it came).
  function showOutcome(e, button, out) {
    const refused = answers[e.day + '/' + e.file];
    const o = e.outcome;
    out.dataset.state = refused ? 'refused' : (o ? o.state : '');
    if (refused) {
      out.textContent = refused;
    } else if (o) {
      out.textContent = o.state === 'running' ? o.text : o.text + ' (' + o.at + ')';
    } else {
      out.textContent = '';
    }
    button.disabled = !!o && o.state === 'running' && !refused;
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
        const out = el('span', 'answer');
        showOutcome(e, button, out);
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
