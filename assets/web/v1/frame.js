// The page of a sandboxed frame in the document view: third-party markup (a tweet
// card, a chart widget), handed over in the address's fragment as
// {"kind": "tweet" | "widget", "markup": "..."}. The server sends this page with a
// policy that makes it a sandbox of its own, with an opaque origin even when it is
// opened on its own, so what the markup runs here reaches neither the site's pages nor
// its storage. A plain script, not a module: a module from an opaque origin would be a
// cross-origin fetch.

(() => {
  let content = null;
  try {
    content = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  } catch {
    return;
  }
  if (!content || typeof content.markup !== 'string') return;
  if (content.kind === 'widget') document.documentElement.classList.add('widget');

  // Parsed in a template, scripts stay inert; they are then run one by one in document
  // order, as the parser would have: a script with an address (not async) is waited
  // for, so a widget's own code finds the provider's library loaded before it.
  const template = document.createElement('template');
  template.innerHTML = content.markup;
  const scripts = [...template.content.querySelectorAll('script')];
  document.body.append(template.content);
  (async () => {
    for (const inert of scripts) {
      const script = document.createElement('script');
      for (const { name, value } of inert.attributes) script.setAttribute(name, value);
      script.text = inert.text;
      const loaded = script.src && !inert.hasAttribute('async')
        ? new Promise((resolve) => { script.onload = resolve; script.onerror = resolve; })
        : null;
      inert.replaceWith(script);
      if (loaded) await loaded;
    }
  })();

  // A tweet card reports its height; the page bounds what it takes.
  if (content.kind === 'tweet') {
    new ResizeObserver(() => parent.postMessage({
      tweetHeight: Math.ceil(document.documentElement.getBoundingClientRect().height),
    }, '*')).observe(document.documentElement);
  }
})();
