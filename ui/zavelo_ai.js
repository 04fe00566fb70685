// The assistant panel of the dashboard: one question at a time to POST /api/ai/chat, which
// answers from the project's documents through the local model server or declines.
(function () {
  'use strict';
  const Z = window.Zavelo;
  const I = window.I18N;
  if (!Z || !I) return;
  const { el } = Z;
  const out = el('div', { class: 'ai-out' });
  const input = el('input', { type: 'text', maxlength: 500, autocomplete: 'off' });
  const form = el('form', { class: 'ai-form' }, input, el('button', { type: 'submit' }));
  const panel = el('details', { class: 'ai', id: 'assistant' }, el('summary'), out, form);
  const label = () => {
    panel.querySelector('summary').textContent = I.t('ai.title');
    form.querySelector('button').textContent = I.t('ai.ask');
    input.placeholder = I.t('ai.placeholder');
  };
  label();
  document.getElementById('lang-select')?.addEventListener('change', label);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const question = input.value.trim();
    if (!question) return;
    out.append(el('p', { class: 'q', text: question }));
    const a = el('p', { class: 'a muted', text: I.t('ai.thinking') });
    out.append(a);
    input.value = '';
    try {
      const r = await Z.post('/api/ai/chat', { question });
      a.className = 'a';
      a.textContent = r.answer || JSON.stringify(r);
      for (const src of r.sources || [])
        out.append(el('p', { class: 'src muted', text: '↳ ' + src.source + (src.heading ? ' — ' + src.heading : '') }));
    } catch (e) {
      a.className = 'a bad';
      a.textContent = I.t('common.error') + ' ' + e.message;
    }
    out.scrollTop = out.scrollHeight;
  });
  document.body.append(panel);
})();
