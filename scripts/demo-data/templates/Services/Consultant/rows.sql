-- Template "Services/Consultant": a home page and an about page for one person's practice.
-- The demo loads it into tests/fixtures/schema.sql to make the template's project.db.
INSERT INTO `pages` (`id`, `parentId`, `isFront`, `type`, `sortOrder`, `data`) VALUES
  ('consult-home', NULL, 1, 0, 1,
   '{"alias":{"en":"home"},"description":{"en":"Independent advice for small firms"},"keywords":{"en":""},"name":{"en":"Practice Home"},"title":{"en":"Clear Advice Consulting"}}'),
  ('consult-about', NULL, 0, 0, 2,
   '{"alias":{"en":"about"},"description":{"en":"Who I am"},"keywords":{"en":""},"name":{"en":"About Me"},"title":{"en":"About Clear Advice"}}');

INSERT INTO `elements` (`id`, `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, `rootBlockType`, `sortOrder`, `data`) VALUES
  ('consult-home-header', 'consult-home', NULL, NULL, 0, 'LayoutElement', 'header', 0,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Header","width":"100%"}'),
  ('consult-home-body', 'consult-home', NULL, NULL, 0, 'LayoutElement', 'body', 1,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Body","width":"100%"}'),
  ('consult-home-footer', 'consult-home', NULL, NULL, 0, 'LayoutElement', 'footer', 2,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Footer","width":"100%"}'),
  ('consult-menu', 'consult-home', 'consult-home-header', NULL, 0, 'Menu', NULL, 1,
   '{"content":{"tree":[{"id":"consult-home","name":"Practice Home","children":[]},{"id":"consult-about","name":"About Me","children":[]}]},"height":"auto","name":"Menu","width":"100%"}'),
  ('consult-heading', 'consult-home', 'consult-home-body', NULL, 0, 'TextArea', NULL, 1,
   '{"content":{"text":"<h2 class=\"wb-stl-heading2\">Plans that fit your business</h2>"},"height":"auto","name":"Heading","width":"100%"}'),
  ('consult-cards', 'consult-home', 'consult-home-body', NULL, 0, 'LayoutElement', NULL, 2,
   '{"content":{"layout":{"type":"horizontal","wrap":"wrap","wrapRes":"phone"}},"height":"auto","name":"Services","width":"100%"}'),
  ('consult-card-1', 'consult-home', 'consult-cards', NULL, 0, 'TextArea', NULL, 1,
   '{"content":{"text":"<p class=\"wb-stl-normal\">Budgets and cash flow for the year ahead.</p>"},"height":"auto","name":"Service one","width":"100%"}'),
  ('consult-card-2', 'consult-home', 'consult-cards', NULL, 0, 'TextArea', NULL, 2,
   '{"content":{"text":"<p class=\"wb-stl-normal\">Hiring your first employees, step by step.</p>"},"height":"auto","name":"Service two","width":"100%"}'),
  ('consult-photo', 'consult-home', 'consult-home-body', NULL, 0, 'Picture', NULL, 3,
   '{"content":{"src":"gallery/desk.png"},"height":"auto","name":"Photo","width":"100%"}'),
  ('consult-call', 'consult-home', 'consult-home-body', NULL, 0, 'Button', NULL, 4,
   '{"content":{"text":"Book a first call"},"height":"auto","name":"Button","width":"100%"}'),
  ('consult-about-header', 'consult-about', NULL, NULL, 0, 'LayoutElement', 'header', 0,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Header","width":"100%"}'),
  ('consult-about-body', 'consult-about', NULL, NULL, 0, 'LayoutElement', 'body', 1,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Body","width":"100%"}'),
  ('consult-about-footer', 'consult-about', NULL, NULL, 0, 'LayoutElement', 'footer', 2,
   '{"content":{"childrenLayout":"vertical","hAlign":"center"},"height":"auto","name":"Footer","width":"100%"}'),
  ('consult-portrait', 'consult-about', 'consult-about-body', NULL, 0, 'Picture', NULL, 1,
   '{"content":{"src":"gallery/portrait.png"},"height":"auto","name":"Portrait","width":"100%"}'),
  ('consult-bio', 'consult-about', 'consult-about-body', NULL, 0, 'TextArea', NULL, 2,
   '{"content":{"text":"<p class=\"wb-stl-normal\">Twenty years of helping owners understand their numbers.</p>"},"height":"auto","name":"Biography","width":"100%"}'),
  ('consult-enquiry', 'consult-about', 'consult-about-body', NULL, 0, 'Form', NULL, 3,
   '{"content":{"button":"Ask a question","fields":[{"name":"Your name","type":"text"},{"name":"Your e-mail","type":"email"}]},"height":"auto","name":"Enquiry form","width":"100%"}');

INSERT INTO `options` (`key`, `value`) VALUES
  ('__Site__', '{"content":{"anchors":[],"languages":[{"code":"en","isDefault":true}],"lastDefLang":"en","siteName":"Clear Advice Consulting"}}'),
  ('isPrivate', '0'),
  ('tags', '"{\"industry\":[\"services\"],\"style\":[\"minimal\",\"classic\"]}"'),
  ('template', 'Services/Consultant');
