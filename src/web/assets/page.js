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
    showTerminal(a.terminal);
    $('dryrun').textContent = a.dryRun ? 'on - nothing is sent to the terminal' : 'off';
    $('waiting').textContent = a.waiting === 0 ? 'none'
      : a.waiting + (a.waiting === 1 ? ' file' : ' files') + ', oldest ' + age(a.oldestWaitingSeconds);
  }

  // What the last readiness check found; "ready" only after one said so.
  function showTerminal(t) {
    const d = $('terminal');
    d.textContent = '';
    const checked = t.checkedAt ? 'checked ' + t.checkedAt.slice(11) : '';
    if (t.state === 'held') {
      d.appendChild(el('span', 'state-bad', 'held since ' + t.since));
      d.appendChild(el('div', 'sub', t.cause));
    } else if (t.state === 'ready') {
      d.appendChild(el('span', 'state-ok', 'ready'));
      d.appendChild(el('span', 'sub', ' ' + checked));
    } else if (t.state === 'not-ready') {
      d.appendChild(el('span', 'state-bad', 'not ready'));
      d.appendChild(el('span', 'sub', ' ' + checked));
      d.appendChild(el('div', 'sub', t.cause));
    } else if (t.state === 'dry-run') {
      d.appendChild(el('span', 'state-none', 'not asked (dry run)'));
    } else {
      d.appendChild(el('span', 'state-none', 'not checked yet'));
      d.appendChild(el('div', 'sub', 'The agent asks it before it sends the next sale.'));
    }
  }

  // How many things wait for a person.
  function personNeeded(s) { return s.errors.length; }
  function checkNeedsAPerson(s) { return Boolean(s.dayCheck && s.dayCheck.day && !s.dayCheck.ok); }

  // The light: green only while the terminal is ready and nothing needs a person.
  function showLight(s) {
    const light = $('light');
    const need = personNeeded(s);
    const t = s.agent.terminal;
    const parts = [];
    if (need > 0) parts.push(need === 1 ? '1 file needs a person' : need + ' files need a person');
    if (checkNeedsAPerson(s)) parts.push('the daily check found something');
    if (t.state === 'held') parts.push('terminal held');
    else if (t.state === 'not-ready') parts.push('terminal not ready');
    const gone = (s.agent.missingFolders || []).length;
    if (gone > 0) parts.push(gone === 1 ? 'a watched folder is gone' : gone + ' watched folders are gone');
    if (s.agent.pendingFilings > 0) parts.push('signed sales wait to be filed');
    if (parts.length > 0 && s.agent.dryRun) parts.push('dry run');
    if (parts.length > 0) { light.className = 'pill bad'; light.textContent = parts.join(' · '); }
    else if (s.agent.dryRun) { light.className = 'pill warn'; light.textContent = 'dry run'; }
    else if (t.state === 'ready') { light.className = 'pill ok'; light.textContent = 'running'; }
    else { light.className = 'pill'; light.textContent = 'running · terminal not checked yet'; }
  }

  function showReceipt(sale) {
    openSale = sale;
    const dialog = $('receipt');
    if (!dialog.open) dialog.showModal();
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

  // A refund's total with its sign and its mark; a dry run's marked as such.
  function totalCell(s) {
    const td = el('td', 'num');
    if (s.refund) td.appendChild(el('span', 'tag refund', 'refund'));
    if (s.dryRun) td.appendChild(el('span', 'tag dry', 'dry run'));
    td.appendChild(document.createTextNode((s.refund ? '\u2212' : '') + money(s.total)));
    return td;
  }

  let shownSales = '';
  function showToday(t) {
    $('day').textContent = t.day;
    $('archived').textContent = t.archived;
    $('dryruns').textContent = t.dryRuns;
    $('dryruns-count').hidden = t.dryRuns === 0;
    $('open-errors').textContent = t.openErrors;
    $('open-errors').classList.toggle('some', t.openErrors > 0);
    $('errors').textContent = t.errors;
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
      row.appendChild(totalCell(s));
      if (s.dryRun) row.classList.add('dry');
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
    $('attention').classList.toggle('some', list.length > 0);
  }

  // The last daily check: its line in "Proof for the books", and a sale
  // signed but not recorded here first among what needs a person.
  function showDayCheck(c) {
    const line = $('day-check');
    line.textContent = c.day ? c.summary : 'No day checked yet.';
    line.className = !c.day ? 'empty' : (c.ok ? 'state-ok' : 'state-bad');
    let needs = $('check-needs');
    if (!needs) {
      needs = el('ul', 'failed');
      needs.id = 'check-needs';
      $('failed').parentNode.insertBefore(needs, $('failed'));
    }
    needs.textContent = '';
    if (c.day && !c.ok) {
      const li = el('li', c.notRecorded > 0 ? '' : 'ask');
      li.appendChild(el('div', 'name', 'Daily check of ' + c.day));
      li.appendChild(el('div', 'reason', c.summary));
      let advice = 'Open the report and see what it found.';
      if (c.notRecorded > 0) {
        advice = 'A sale the terminal signed is not recorded here: open the report and archive ' +
          'its file; do not put it into the inbox again, or it is signed twice.';
      } else if (!c.complete) {
        advice = 'The check could not finish; the agent tries again later. If it keeps failing, ' +
          'look at the terminal.';
      }
      li.appendChild(el('div', 'advice', advice));
      if (c.report) li.appendChild(el('div', 'when', c.report));
      needs.appendChild(li);
      $('nofailed').hidden = true;
      $('attention').classList.add('some');
    }
  }
  function exportLinks() {
    const from = $('export-from');
    const to = $('export-to');
    if (!from.value) {
      const d = new Date();
      const day = (x) => x.getFullYear() + '-' + String(x.getMonth() + 1).padStart(2, '0') + '-' +
        String(x.getDate()).padStart(2, '0');
      to.value = day(d);
      from.value = day(new Date(d.getFullYear(), d.getMonth(), 1));
    }
    const q = 'from=' + encodeURIComponent(from.value) + '&to=' + encodeURIComponent(to.value) +
      '&token=' + encodeURIComponent(token);
    $('export-invoices').href = '/export?' + q;
    $('export-days').href = '/export?' + q + '&what=days';
  }

  // What needs a look besides the error folder: the held terminal in words
  // (with its own words beside) and "Check now", watched folders that have
  // gone, signed sales waiting to be filed.
  function showWatch(a) {
    const held = a.terminal.state === 'held';
    // A hold that begins anew starts without the answer to an earlier "Check now".
    if (held && $('hold').hidden) $('check-answer').textContent = '';
    $('hold').hidden = !held;
    if (held) {
      $('hold-words').textContent = 'Terminal held: ' + (a.terminal.reason || a.terminal.cause);
      $('hold-since').textContent = 'since ' + a.terminal.since;
      $('hold-raw').textContent = a.terminal.cause;
    }
    const list = $('watch-list');
    list.textContent = '';
    for (const dir of a.missingFolders || []) {
      const li = el('li');
      li.appendChild(el('div', 'name', 'Folder gone: ' + dir));
      li.appendChild(el('div', 'advice', 'Sales cannot arrive until a folder of this name is ' +
        'there again; the agent then watches it again and takes its files.'));
      list.appendChild(li);
    }
    if (a.pendingFilings > 0) {
      const li = el('li');
      li.appendChild(el('div', 'name', a.pendingFilings + (a.pendingFilings === 1
        ? ' signed sale waits' : ' signed sales wait') + ' to be filed in the archive'));
      li.appendChild(el('div', 'reason', a.pendingFilingReason));
      li.appendChild(el('div', 'advice', 'The terminal signed them and their answers are kept; ' +
        'the agent files them as soon as the archive folder can be written.'));
      list.appendChild(li);
    }
    $('watch').hidden = !held && list.children.length === 0;
  }
  function checkNow() {
    const button = $('check-now');
    button.disabled = true;
    $('check-answer').textContent = 'asking…';
    fetch('/api/check-now', {
      method: 'POST',
      headers: { 'X-Page-Token': token },
      cache: 'no-store',
    }).then((r) => r.text().then((t) => {
      $('check-answer').textContent = t.trim();
      button.disabled = false;
      refresh();
    })).catch(() => { $('check-answer').textContent = 'The agent did not answer.'; button.disabled = false; });
  }

  function refresh() {
    fetch('/api/state', { cache: 'no-store' })
      .then((r) => { if (!r.ok) throw new Error(); return r.json(); })
      .then((s) => {
        notice('');
        showAgent(s.agent);
        showWatch(s.agent);
        showToday(s.today);
        showErrors(s.errors);
        showLight(s);
        showDayCheck(s.dayCheck);
      })
      .catch(() => {
        const light = $('light');
        light.className = 'pill bad';
        light.textContent = 'agent not answering';
        notice('The agent does not answer. Is the service running?');
      });
  }

  $('receipt-close').addEventListener('click', () => $('receipt').close());
  // Closed by its button, by Escape or by a press beside it.
  $('receipt').addEventListener('close', () => {
    openSale = null;
    markOpen();
  });
  $('receipt').addEventListener('click', (e) => {
    const r = $('receipt').getBoundingClientRect();
    const beside = e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
    if (e.target === $('receipt') && beside) $('receipt').close();
  });
  exportLinks();
  $('export-from').addEventListener('change', exportLinks);
  $('export-to').addEventListener('change', exportLinks);
  $('check-now').addEventListener('click', checkNow);
  refresh();
  setInterval(refresh, 3000);
})();
